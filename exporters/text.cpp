/*
 * Turns addresses, names and comments into text that can stand inside generated scripts: Python
 * literals, base64, and plain text cut down to a small set of characters. The table writer
 * combines the two Python literal forms into a list of tuples.
 */
#include <cstdio>

#include "exporters/formats.h"

namespace tessarin::exporters::detail {

std::string python_bytes(std::string_view bytes) {
  std::string out = "b\"";
  out.reserve(bytes.size() + 3);
  // Unsigned, so byte 0xE9 is formatted as e9 and not sign-extended to ffffffe9.
  for (unsigned char ch : bytes) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch >= 0x20 && ch < 0x7F) {
      out += static_cast<char>(ch);
    } else {
      // \x escapes only: \n and friends would read the same, but one rule
      // is easier to trust.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::string python_int(int64_t v) {
  char buf[24];
  // Negating as unsigned keeps the lowest int64_t defined: it comes out as -0x8000000000000000.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::snprintf(buf, sizeof buf, "%s0x%llX", v < 0 ? "-" : "", static_cast<unsigned long long>(magnitude));
  return buf;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                 uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 | static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes left over are padded with zero bits, and = fills the group to four: "M"
    // gives TQ== and "Ma" gives TWE=.
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string plain_text(std::string_view text) {
  std::string out(text);
  // Works byte by byte, so the length never changes and a two-byte UTF-8 character becomes two
  // question marks.
  for (char &ch : out) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                std::string_view(" ._+-/()=,:").find(ch) != std::string_view::npos;
    if (!keep) ch = '?';
  }
  return out;
}

// Each entry must have a repeatable comment, as it is dereferenced without a check.
void write_python_table(std::ostream &out, const std::vector<script_entry> &entries) {
  out << "COMMENTS = [\n";
  for (const script_entry &e : entries) {
    out << "    (" << python_int(e.address) << ", " << python_bytes(e.meta->name) << ", "
        << python_bytes(*e.meta->repeatable_comment) << "),\n";
  }
  out << "]\n";
}

}  // namespace tessarin::exporters::detail
