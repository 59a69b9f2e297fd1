// The host's dialog forms: a form text with its options, help block, title
// and body, fields filled from the caller's arguments.
#pragma once

#include <cstdarg>
#include <string>

namespace tessarin::kernel {

struct form {
  std::string title;
  std::string body;        // fields filled in
  std::string help;        // empty when the form has none
  std::string yes_label;   // "OK" unless the form names its yes button
};

// Parses a form text; %A takes a text argument, %D a signed integer, %% a percent.
form parse_form(const char *text, va_list args);

}  // namespace tessarin::kernel
