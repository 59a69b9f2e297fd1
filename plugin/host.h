// The host operations the plug-in imports, by the name the plug-in and its
// engine include them by. The interface itself is the host's (sdk/host.h):
// the kernel implements it without depending on the plug-in.
#pragma once

#include "sdk/host.h"
