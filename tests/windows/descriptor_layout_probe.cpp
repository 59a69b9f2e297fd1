// Compiled by the cross compiler only. As it stands it must compile; with
// TESSARIN_WIDEN_FIELDS the descriptor's integers grow to 64 bits and the
// layout checks in sdk/descriptor.h must stop the build, which shows they
// are in force for the 32-bit Windows library.
#include <stdint.h>

#if defined(TESSARIN_WIDEN_FIELDS)
#  define int32_t int64_t
#endif

#include "sdk/descriptor.h"

static_assert(UINTPTR_MAX == 0xFFFFFFFF, "a 32-bit build");
