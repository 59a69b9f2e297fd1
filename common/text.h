// Text from an untrusted file, made fit for a one-line message or a
// terminal: control bytes become \xNN, so they can neither break the line
// nor reach the terminal as control codes.
#pragma once

#include <string>
#include <string_view>

namespace tessarin {

std::string one_line(std::string_view text);

}  // namespace tessarin
