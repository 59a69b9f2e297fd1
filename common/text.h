// Text from an untrusted file, made fit for a one-line message or a
// terminal: control bytes become \xNN, and the characters a terminal acts
// on (C1 controls, bidirectional marks, overrides and isolates) \uNNNN, so
// they can neither break the line, reach the terminal as control codes, nor
// reorder what a reader sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin {

std::string one_line(std::string_view text);

// "1 binary", "2 binaries": a count with its noun in the number it takes.
std::string counted(uint64_t n, std::string_view one, std::string_view many);

// UTF-16LE code units from units (size bytes, up to the first zero unit) as
// UTF-8 into out, whole characters only, at most capacity bytes; returns the
// bytes written. A lone surrogate becomes U+FFFD.
size_t utf16le_to_utf8(const uint8_t *units, size_t size, char *out, size_t capacity);
// The same for UTF-32LE; a code point that is none becomes U+FFFD.
size_t utf32le_to_utf8(const uint8_t *units, size_t size, char *out, size_t capacity);

}  // namespace tessarin
