/*
 * Turns a form text and its arguments into a title, body, help text and yes label. The text is cut
 * into lines; leading option lines are read first, the next line becomes the title and the rest
 * the body. Title and body draw on one argument list, so they must be filled in that order.
 */
#include "kernel/form.h"

#include <cstring>
#include <vector>

namespace tessarin::kernel {
namespace {

// A newline ends a line, so a final one adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const char *text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char *p = text; *p; ++p) {
    if (*p == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += *p;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string fill_fields(const std::string &line, va_list &args) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    char code = line[++i];
    if (code == 'A') {
      const char *s = va_arg(args, const char *);
      out += s ? s : "";
    } else if (code == 'D') {
      out += std::to_string(va_arg(args, int));
    } else if (code == '%') {
      out += '%';
    } else {
      // An unknown code stays as written and takes no argument.
      out += '%';
      out += code;
    }
  }
  return out;
}

}  // namespace

form parse_form(const char *text, va_list args) {
  form f;
  f.yes_label = "OK";
  if (!text) return f;
  // fill_fields binds a va_list by reference; where that type is an array, the parameter args is
  // only a pointer and could not bind.
  va_list local;
  va_copy(local, args);
  auto lines = split_lines(text);
  size_t i = 0;
  // Option lines come first: buttons, then an optional help block.
  for (; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    if (l.rfind("BUTTON YES", 0) == 0) {
      size_t p = std::strlen("BUTTON YES");
      // "BUTTON YES* Run" gives "Run"; a bare "BUTTON YES" keeps "OK".
      if (p < l.size() && l[p] == '*') ++p;
      while (p < l.size() && l[p] == ' ') ++p;
      if (p < l.size()) f.yes_label = l.substr(p);
    } else if (l.rfind("BUTTON ", 0) == 0 || l.rfind("STARTITEM", 0) == 0) {
      // Other buttons and focus hints change nothing on a console.
    } else if (l == "HELP") {
      std::string help;
      // Stops on ENDHELP, which the outer loop's step then skips; without one, help takes all the
      // lines left.
      for (++i; i < lines.size() && lines[i] != "ENDHELP"; ++i) help += lines[i] + "\n";
      f.help = help;
    } else {
      break;
    }
  }
  // The first line after the options is the title; "<...>" brackets are the host's markup.
  if (i < lines.size()) {
    std::string t = fill_fields(lines[i], local);
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
    f.title = t;
    ++i;
  }
  std::string body;
  for (; i < lines.size(); ++i) body += fill_fields(lines[i], local) + "\n";
  while (!body.empty() && body.back() == '\n') body.pop_back();
  f.body = body;
  va_end(local);
  return f;
}

}  // namespace tessarin::kernel
