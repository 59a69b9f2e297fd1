// The HTML report: one file that opens anywhere (a mail attachment, a case
// folder) with nothing fetched, its functions in a table that sorts and
// filters in the page. Everything taken from a binary is data the page's
// script puts in as text: it can never be markup or script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessarin::report {

struct binary_summary {
  std::string name, path, format, architecture, sha256;
  uint64_t size = 0, functions = 0, comments = 0, strings = 0;
  std::string status;  // empty, or "refused"
  std::string reason;
};

struct function_entry {
  size_t binary = 0;  // index into the report's binaries
  uint64_t address = 0;
  std::string name;
  std::string comment;
  std::vector<std::string> strings;  // whole
};

struct report_data {
  bool from_corpus = false;
  std::string title;
  std::string query;        // a corpus's: what the hits answer
  uint64_t total_hits = 0;  // a corpus's: every match, those left out too
  std::vector<binary_summary> binaries;
  std::vector<function_entry> functions;
};

// The page.
std::string render_html(const report_data &data);

// JSON text as a <script type="application/json"> may hold it: no '<', '>'
// or '&' (so no "</script>" nor "<!--"), no U+2028/U+2029, ASCII only.
std::string script_safe(const std::string &json);

}  // namespace tessarin::report
