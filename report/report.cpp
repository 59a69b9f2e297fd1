/*
 * Builds the whole report as one HTML string. render_html stores each distinct string once,
 * serialises the report data as JSON, passes it through script_safe and embeds it as a data block
 * beside the page's style and script. The policy in the head carries a hash of that script, so the
 * bytes hashed and the bytes emitted have to be the same.
 */
#include "report/report.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/hex.h"
#include "common/sha256.h"
#include "report/page.h"

namespace tessarin::report {
namespace {

// Padded base64 in the standard alphabet, the form a policy's sha256 source takes. A 32-byte
// digest makes ten full groups and one of two bytes, so 44 characters ending in a single '='.
std::string base64(const uint8_t *p, size_t n) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += i + 1 < n ? digits[v >> 6 & 63] : '=';
    out += i + 2 < n ? digits[v & 63] : '=';
  }
  return out;
}

// Keeps the order of data.binaries, because function_entry::binary is an index into it. Starting
// from an explicit array makes a report without binaries give [] and not null.
nlohmann::json binaries_json(const report_data &data) {
  nlohmann::json out = nlohmann::json::array();
  for (const binary_summary &b : data.binaries)
    out.push_back({{"name", b.name}, {"path", b.path}, {"format", b.format}, {"architecture", b.architecture},
                   {"sha256", b.sha256}, {"size", b.size}, {"functions", b.functions}, {"comments", b.comments},
                   {"strings", b.strings}, {"status", b.status}, {"reason", b.reason}});
  return out;
}

}  // namespace

std::string script_safe(const std::string &json) {
  std::string out;
  out.reserve(json.size() + json.size() / 16);
  for (char c : json) {
    // Inside a JSON string these are its own escapes; outside one, JSON
    // has none of them.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

std::string render_html(const report_data &data) {
  // Each distinct string once; functions name theirs by index.
  std::unordered_map<std::string, size_t> string_index;
  nlohmann::json strings = nlohmann::json::array();
  nlohmann::json functions = nlohmann::json::array();
  for (const function_entry &f : data.functions) {
    nlohmann::json refs = nlohmann::json::array();
    for (const std::string &s : f.strings) {
      // The size is taken before the insertion, so a new string gets the index at which it is then
      // appended to strings. With an empty table, a function naming "a", "b", "a" yields 0, 1, 0.
      auto [it, fresh] = string_index.try_emplace(s, string_index.size());
      if (fresh) strings.push_back(s);
      refs.push_back(it->second);
    }
    // The row has no keys, so the order of these five values is its format.
    functions.push_back({f.binary, hex(f.address), f.name, f.comment, std::move(refs)});
  }
  nlohmann::json doc = {{"kind", data.from_corpus ? "corpus" : "binary"},
                        {"title", data.title},
                        {"query", data.query},
                        {"total", data.total_hits},
                        {"binaries", binaries_json(data)},
                        {"strings", std::move(strings)},
                        {"functions", std::move(functions)}};
  // ASCII only: U+2028 and U+2029 come out escaped, and bytes that are not
  // UTF-8 become U+FFFD rather than an error.
  const std::string payload = script_safe(doc.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));

  // Only this script may run, and nothing may be fetched: were anything
  // ever to slip through as markup, the browser would still refuse it.
  const std::string script = detail::page_script;
  // The browser hashes the exact text between the script tags, so even a newline added there
  // without being hashed would stop the page's script from running.
  const sha256::digest digest = sha256::of(script.data(), script.size());
  const std::string policy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; script-src 'sha256-" +
                             base64(digest.data(), digest.size()) + "'";

  std::string html;
  html.reserve(payload.size() + 32768);
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>Tessarin report</title>\n<style>";
  html += detail::page_style;
  html += "</style>\n</head>\n<body>\n<noscript>This report needs JavaScript to show its tables.</noscript>\n";
  html += "<main id=\"report\"></main>\n<script type=\"application/json\" id=\"report-data\">";
  html += payload;
  html += "</script>\n<script>";
  html += script;
  html += "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace tessarin::report
