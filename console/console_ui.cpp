/*
 * Puts the host's messages, wait box, progress bar and dialog on a text terminal. show_wait_box()
 * arms the bar, progress() draws it at a limited rate, and hide_wait_box() disarms it. Other
 * output goes through message() or put_err(), which first take a visible bar off the screen, so
 * text never lands in the middle of it. The dialog is a prompt loop over the lines the terminal
 * reads. progress_line(), progress_clear() and format_elapsed() hold no state and also serve the
 * other progress displays.
 */
#include "console/console_ui.h"

#include <algorithm>
#include <cctype>

namespace tessarin::console {
namespace {

// Makes answers compare without regard to case or surrounding blanks; a line of blanks becomes
// empty, which parse_answer() takes as yes.
std::string lower_trimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out = s.substr(b, e - b);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum class answer { yes, no, help, unclear };

answer parse_answer(const std::string &line, const std::string &yes_label) {
  std::string a = lower_trimmed(line);
  // The form's yes button is its default, as Enter takes it in a window.
  if (a.empty() || a == "y" || a == "yes" || a == lower_trimmed(yes_label)) return answer::yes;
  // Tested after the yes label, so a form whose own yes label is one of these words still gets a
  // yes for it.
  if (a == "n" || a == "no" || a == "cancel") return answer::no;
  if (a == "?" || a == "h" || a == "help") return answer::help;
  return answer::unclear;
}

}  // namespace

std::string progress_line(int columns, const std::string &head, uint64_t done, uint64_t total,
                          const std::string &counts, bool escapes) {
  // Avoids a division by zero below; an empty total therefore shows an empty bar.
  if (total == 0) total = 1;
  done = std::min(done, total);
  // The 3 is the two brackets and one column left free. With 80 columns and 20 characters of
  // counts, room is 57 and the bar takes its full 40; with 40 columns it gets 17. Sizes are in
  // bytes, so a head with multibyte characters gets a shorter bar.
  int room = columns - static_cast<int>(head.size() + counts.size()) - 3;
  int width = std::clamp(room, 0, 40);
  std::string line = "\r" + head;
  // Below 10 cells the bar is left out and the head and counts stand alone.
  if (width >= 10) {
    // Multiplied before dividing, in 64 bits: 1 of 3 at width 40 is 40 / 3 = 13 cells. Rounding
    // down means the bar is full just when done equals total.
    int filled = static_cast<int>(static_cast<uint64_t>(width) * done / total);
    line += '[';
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(width - filled), '-');
    line += ']';
  }
  line += counts;
  if (escapes) {
    line += "\x1b[K";
  } else if (static_cast<int>(line.size()) < columns) {
    line.append(static_cast<size_t>(columns - static_cast<int>(line.size())), ' ');  // the "\r" takes no column
  }
  return line;
}

std::string progress_clear(int columns, bool escapes) {
  if (escapes) return "\r\x1b[K";
  // Built in place: gcc 12's -Wrestrict misreads the chained operator+ at -O2.
  std::string line(static_cast<size_t>(std::max(columns - 1, 0)) + 2, ' ');
  // The two extra characters become the returns at both ends: 80 columns give 79 blanks between
  // them. Filling the last column could make the terminal wrap, and the return would then land on
  // the next line.
  line.front() = '\r';
  line.back() = '\r';
  return line;
}

std::string format_elapsed(std::chrono::steady_clock::duration d) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock that steps back shows 0:00 instead of a negative time.
  if (s < 0) s = 0;
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}

console_ui::console_ui(terminal &term, console_options options, std::FILE *out, std::FILE *err)
    : term_(term), opt_(std::move(options)), out_(out), err_(err) {}

std::chrono::steady_clock::time_point console_ui::now() const {
  return opt_.clock ? opt_.clock() : std::chrono::steady_clock::now();
}

// The way to standard error for everything but the bar itself: draw_bar() writes directly, since
// going through here would erase the bar before each redraw.
void console_ui::put_err(const std::string &text) {
  clear_bar();
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

// Each line of text, indented; a box on a terminal that has no boxes.
void console_ui::show_block(const std::string &text, const char *indent) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Empty lines get no indent, so no trailing blanks are written. Text ending in a newline
    // yields one more empty line: "a\n" comes out as "a\n\n".
    if (!line.empty()) out += indent;
    out += line;
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  put_err(out);
}

void console_ui::message(const std::string &text) {
  // The bar shares the screen when both streams are the terminal.
  clear_bar();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void console_ui::warning(const std::string &text) {
  put_err("\n");
  show_block("Warning: " + text, "");
}

void console_ui::show_wait_box(const std::string &text) {
  // Returning before bar_wanted_ is set also silences progress().
  if (opt_.quiet) return;
  put_err("\n");
  show_block(text, "  ");
  bar_wanted_ = term_.error_is_terminal();
  if (bar_wanted_) put_err("  (Ctrl-C stands for the Pause/Break key here.)\n");
  wait_started_ = now();
  // With no last draw, the first progress() call draws at once instead of waiting out the
  // interval.
  last_draw_.reset();
}

void console_ui::hide_wait_box() {
  clear_bar();
  bar_wanted_ = false;
}

void console_ui::clear_bar() {
  // bar_shown_ keeps the erase sequence out of a standard error that never had a bar, such as a
  // file.
  if (!bar_shown_) return;
  std::fputs(progress_clear(term_.columns(), term_.error_takes_escapes()).c_str(), err_);
  std::fflush(err_);
  bar_shown_ = false;
}

void console_ui::progress(int index, int total) {
  if (!bar_wanted_) return;
  auto t = now();
  // Calls inside the interval are dropped, not queued; the next one after it shows the newer
  // count.
  if (last_draw_ && t - *last_draw_ < opt_.redraw_interval) return;
  last_draw_ = t;
  // The function fetched now is not handled yet.
  draw_bar(index, total, t);
}

void console_ui::draw_bar(int handled, int total, std::chrono::steady_clock::time_point at) {
  if (total < 1) total = 1;
  // Clamped before the casts to unsigned in the progress_line() call, where a negative count would
  // become a huge one.
  handled = std::clamp(handled, 0, total);
  char counts[64];
  std::snprintf(counts, sizeof counts, " %d/%d functions  %s", handled, total,
                format_elapsed(at - wait_started_).c_str());
  std::string line = progress_line(term_.columns(), "", static_cast<uint64_t>(handled),
                                   static_cast<uint64_t>(total), counts, term_.error_takes_escapes());
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
  bar_shown_ = true;
}

bool console_ui::ask_form(const kernel::form &f) {
  if (opt_.quiet) {
    // Quiet mode never prompts. The notice is printed just for the cancelled case, so that a
    // caller learns why nothing happened.
    if (!opt_.assume_yes)
      put_err(opt_.program_name + ": the dialog is not shown with -q, so it is cancelled; --yes confirms it\n");
    return opt_.assume_yes;
  }
  std::string shown = "\n--- " + f.title + " ---\n";
  if (!f.body.empty()) shown += f.body + "\n";
  shown += "\n";
  put_err(shown);

  // When the label is empty the reference binds to a temporary, whose life it extends to the end
  // of the function.
  const std::string &yes = f.yes_label.empty() ? std::string("OK") : f.yes_label;
  if (opt_.assume_yes) {
    put_err(yes + "? yes (--yes)\n");
    return true;
  }
  // Comes after the --yes test, so a run without a terminal can still confirm the dialog.
  if (!term_.input_is_terminal()) {
    put_err(opt_.program_name + ": no terminal to answer the dialog, so it is cancelled; --yes confirms it\n");
    return false;
  }
  std::string prompt = yes + (f.help.empty() ? "? [Y/n] " : "? [Y/n, ? for help] ");
  for (;;) {
    put_err(prompt);
    std::string line;
    // End of input and an interrupt cancel, while an empty line confirms: read_line()'s result
    // tells them apart, not the text.
    switch (term_.read_line(line)) {
      case terminal::read_result::end:
      case terminal::read_result::interrupted:
        put_err("\n");
        return false;
      case terminal::read_result::line:
        break;
    }
    switch (parse_answer(line, yes)) {
      case answer::yes:
        return true;
      case answer::no:
        return false;
      case answer::help:
        if (f.help.empty()) {
          put_err("There is no help for this dialog.\n");
        } else {
          std::string help = f.help;
          while (!help.empty() && help.back() == '\n') help.pop_back();
          put_err("\n--- Help ---\n" + help + "\n------------\n");
        }
        // Leaves the inner switch alone, so the loop prompts again.
        break;
      case answer::unclear:
        put_err(f.help.empty() ? "Please answer y or n.\n" : "Please answer y, n or ?.\n");
        break;
    }
  }
}

bool console_ui::break_key_down() {
  // Counted before either test, so an interrupted poll counts too. With break_after at 3, polls 1
  // and 2 read as up, and poll 3 and those after it as down.
  ++polls_;
  if (term_.interrupted()) return true;
  return opt_.break_after && polls_ >= *opt_.break_after;
}

}  // namespace tessarin::console
