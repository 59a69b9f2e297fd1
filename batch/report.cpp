/*
 * Turns each finished file of a batch into feedback: a redrawn terminal bar or a line of JSON.
 * run_batch calls begin with the totals, file_done follows as paths are settled, links included,
 * and end closes a run that succeeded. The bar accumulates counts between calls; the JSON report
 * keeps only its stream.
 */
#include "batch/report.h"

#include <nlohmann/json.hpp>

#include "console/console_ui.h"

namespace tessarin::batch {
void progress_bar::begin(size_t files, uint64_t bytes) {
  files_ = files;
  bytes_ = bytes;
  drawer_.start();
}

void progress_bar::file_done(const file_result &result) {
  ++files_done_;
  bytes_done_ += result.file ? result.file->size : 0;
  if (result.kind == outcome::refused) ++refused_;
  // The counts above grow even when no redraw is due, so the next drawing misses nothing.
  if (!drawer_.due()) return;
  double seconds = std::chrono::duration<double>(drawer_.elapsed()).count();
  double rate = seconds > 0 ? files_done_ / seconds : 0;
  // Time left by bytes: one large library outweighs many small programs.
  std::string eta = "-:--";
  // Guards against dividing by zero and against the unsigned subtraction wrapping. With 200 of 800
  // bytes done in 10 s, 10 * 600 / 200 gives 30 s left.
  if (bytes_done_ > 0 && bytes_ > bytes_done_) {
    double left = seconds * static_cast<double>(bytes_ - bytes_done_) / static_cast<double>(bytes_done_);
    eta = console::format_elapsed(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(left)));
  }
  using console::format_size, console::size_unit;
  char counts[160];
  std::snprintf(counts, sizeof counts, " %zu/%zu files  %s/%s  %.1f files/s  ETA %s  %zu refused", files_done_, files_,
                format_size(bytes_done_, size_unit::decimal).c_str(), format_size(bytes_, size_unit::decimal).c_str(),
                rate, eta.c_str(), refused_);
  drawer_.draw("batch ", bytes_done_, bytes_, counts);
}

void progress_bar::end() { drawer_.erase(); }

void jsonl_report::file_done(const file_result &result) {
  // Indexed by outcome's numeric value, so the order must follow that enum.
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
  // Flushed per line so a pipeline sees each result at once.
  std::fflush(out_);
}

}  // namespace tessarin::batch
