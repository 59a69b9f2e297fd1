#include "batch/report.h"

#include <nlohmann/json.hpp>

#include "console/console_ui.h"

namespace tessarin::batch {
namespace {

std::string size_text(uint64_t bytes) {
  char buf[32];
  double v = static_cast<double>(bytes);
  if (v >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f GB", v / 1e9);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", v / 1e6);
  }
  return buf;
}

}  // namespace

void progress_bar::begin(size_t files, uint64_t bytes) {
  files_ = files;
  bytes_ = bytes;
  active_ = term_.error_is_terminal();
  started_ = std::chrono::steady_clock::now();
}

void progress_bar::file_done(const file_result &result) {
  ++files_done_;
  bytes_done_ += result.file ? result.file->size : 0;
  if (result.kind == outcome::refused) ++refused_;
  if (!active_) return;
  auto now = std::chrono::steady_clock::now();
  if (last_draw_ && now - *last_draw_ < std::chrono::milliseconds(100)) return;
  draw(now);
}

void progress_bar::draw(std::chrono::steady_clock::time_point now) {
  last_draw_ = now;
  double seconds = std::chrono::duration<double>(now - started_).count();
  double rate = seconds > 0 ? files_done_ / seconds : 0;
  // Time left by bytes: one large library outweighs many small programs.
  std::string eta = "-:--";
  if (bytes_done_ > 0 && bytes_ > bytes_done_) {
    double left = seconds * static_cast<double>(bytes_ - bytes_done_) / static_cast<double>(bytes_done_);
    eta = console::format_elapsed(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(left)));
  }
  char counts[160];
  std::snprintf(counts, sizeof counts, " %zu/%zu files  %s/%s  %.1f files/s  ETA %s  %zu refused", files_done_, files_,
                size_text(bytes_done_).c_str(), size_text(bytes_).c_str(), rate, eta.c_str(), refused_);
  std::string line = console::progress_line(term_.columns(), "batch ", bytes_done_, bytes_, counts);
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
  shown_ = true;
}

void progress_bar::end() {
  if (shown_) {
    std::fputs("\r\x1b[K", err_);
    std::fflush(err_);
  }
  shown_ = active_ = false;
}

void jsonl_report::file_done(const file_result &result) {
  static const char *const names[] = {"done", "refused", "known", "unreadable"};
  nlohmann::json line = {{"path", result.file ? result.file->path : ""},
                         {"sha256", result.sha256},
                         {"status", names[static_cast<int>(result.kind)]},
                         {"size", result.file ? result.file->size : 0}};
  if (result.kind == outcome::analysed) {
    line["functions"] = result.functions;
    line["comments"] = result.comments;
  }
  if (result.again) line["again"] = true;
  if (!result.reason.empty()) line["reason"] = result.reason;
  if (result.kind == outcome::analysed || result.kind == outcome::refused) line["ms"] = result.ms;
  // Paths are bytes, not always UTF-8.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace tessarin::batch
