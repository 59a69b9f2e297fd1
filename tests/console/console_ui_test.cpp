// The console front end against a scripted terminal: what goes to which
// stream, how the dialog is answered, when the progress bar is drawn, and
// when the break key reads as down.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "console/console_ui.h"
#include "tests/console/console_fakes.h"

namespace tessarin::console {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing::capture;
using testing::scripted_terminal;

kernel::form dialog() {
  kernel::form f;
  f.title = "Tessarin Plug-in";
  f.body = "-Version: 1.0B, May 13 2008, by Kelvorn-\n\nExtracts strings.";
  f.help = "The help text.\n";
  f.yes_label = "Continue";
  return f;
}

// The clock option captures this, so the fixture must stay in place as long as the ui made from it
// is used. Options have to be set before make(), which passes them on at construction.
struct fixture {
  scripted_terminal term;
  capture out, err;
  clock_type::time_point now{};
  console_options options;

  console_ui make() {
    options.clock = [this] { return now; };
    return console_ui(term, options, out.file(), err.file());
  }
};

// The search resumes one character after each match, so overlapping matches would count
// separately.
size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(console_ui, stdout_carries_the_messages_and_nothing_else) {
  fixture fx;
  fx.term.error_tty = true;
  fx.term.answers = {"y"};
  console_ui ui = fx.make();
  ui.message("\n== banner ==\n");
  ui.warning("A warning");
  EXPECT_TRUE(ui.ask_form(dialog()));
  // The text ends without a line break and holds a percent sign. The next message must follow it
  // directly in the stream, which shows that the ui adds no break and does not read the text as a
  // format.
  ui.message("\tno line break, 100% as given");
  ui.show_wait_box("Working..");
  ui.progress(0, 2);
  ui.message("Functions to process: 2\n");
  // A second passes so that a bar is due at the next call. If bars went to stdout, the exact
  // comparison below would catch one.
  fx.now += 1s;
  ui.progress(1, 2);
  ui.hide_wait_box();
  ui.message("");
  EXPECT_EQ(fx.out.text(), "\n== banner ==\n\tno line break, 100% as given"
                           "Functions to process: 2\n");
  const std::string err = fx.err.text();
  EXPECT_NE(err.find("A warning"), std::string::npos);
  EXPECT_NE(err.find("Tessarin Plug-in"), std::string::npos);
  EXPECT_NE(err.find("-Version: 1.0B, May 13 2008, by Kelvorn-"), std::string::npos);
  EXPECT_NE(err.find("Working.."), std::string::npos);
}

// One run of the dialog. label becomes part of the test's name, so it holds letters, digits and
// underscores alone. reads counts the calls to read_line, the one that meets the end of input
// included: with nothing typed it is still 1.
struct dialog_case {
  const char *label;
  std::vector<std::string> typed;
  bool confirmed;
  int reads;
  bool help_shown;
};

class console_dialog : public ::testing::TestWithParam<dialog_case> {};

TEST_P(console_dialog, is_answered_from_the_terminal) {
  const dialog_case &c = GetParam();
  fixture fx;
  fx.term.answers.assign(c.typed.begin(), c.typed.end());
  console_ui ui = fx.make();
  EXPECT_EQ(ui.ask_form(dialog()), c.confirmed);
  EXPECT_EQ(fx.term.reads, c.reads);
  const std::string err = fx.err.text();
  EXPECT_EQ(err.find("The help text.") != std::string::npos, c.help_shown) << err;
  // The question is put again before each read, so its count equals the reads. After "maybe" and
  // then "y" it stands twice in the stream.
  EXPECT_EQ(count(err, "Continue? [Y/n, ? for help] "), static_cast<size_t>(c.reads));
  EXPECT_EQ(fx.out.text(), "");
}

// The cases cover the two ways a dialog goes on, help and an unclear answer, and the ways it ends.
// " YES " shows that blanks and case do not matter, and an empty line is told apart from the end
// of input: the first confirms, the second cancels.
INSTANTIATE_TEST_SUITE_P(
    answers, console_dialog,
    ::testing::Values(dialog_case{"yes", {"y"}, true, 1, false},
                      dialog_case{"yes_word_in_capitals", {" YES "}, true, 1, false},
                      dialog_case{"the_button_label", {"continue"}, true, 1, false},
                      dialog_case{"enter_takes_the_default_button", {""}, true, 1, false},
                      dialog_case{"no", {"n"}, false, 1, false},
                      dialog_case{"help_then_yes", {"?", "y"}, true, 2, true},
                      dialog_case{"h_then_no", {"h", "no"}, false, 2, true},
                      dialog_case{"unclear_then_yes", {"maybe", "y"}, true, 2, false},
                      dialog_case{"end_of_input_cancels", {}, false, 1, false},
                      dialog_case{"help_then_end_of_input", {"help"}, false, 2, true}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(console_dialog, yes_option_confirms_without_asking) {
  fixture fx;
  fx.options.assume_yes = true;
  // Without a terminal the dialog would be cancelled, so the confirmation below can come from the
  // option alone. The form is still shown.
  fx.term.input_tty = false;
  console_ui ui = fx.make();
  EXPECT_TRUE(ui.ask_form(dialog()));
  EXPECT_EQ(fx.term.reads, 0);
  EXPECT_NE(fx.err.text().find("Tessarin Plug-in"), std::string::npos);
}

TEST(console_dialog, without_a_terminal_is_cancelled_and_says_yes_confirms) {
  fixture fx;
  fx.term.input_tty = false;
  // An answer is waiting, yet it must not be taken: the refusal rests on the input not being a
  // terminal, and reads stays 0.
  fx.term.answers = {"y"};
  console_ui ui = fx.make();
  EXPECT_FALSE(ui.ask_form(dialog()));
  EXPECT_EQ(fx.term.reads, 0);
  EXPECT_NE(fx.err.text().find("tessarin: no terminal to answer the dialog, so it is cancelled; "
                               "--yes confirms it\n"),
            std::string::npos);
}

TEST(console_progress, is_drawn_at_a_bounded_rate_while_the_wait_box_is_up) {
  fixture fx;
  fx.term.error_tty = true;
  console_ui ui = fx.make();
  ui.progress(0, 1000);  // before the wait box: nothing
  EXPECT_EQ(fx.err.text(), "");
  ui.show_wait_box("Working..");
  // Offsets into the stream are taken from here on, so the text of the wait box does not count
  // among the bars.
  const size_t after_box = fx.err.text().size();
  // The call for 0 draws at time 0. The other 499 fall within the next 49.9 ms, inside the
  // interval, so a single bar appears and it still says 0/1000.
  for (int i = 0; i < 500; ++i) {
    ui.progress(i, 1000);
    fx.now += 100us;  // 500 functions in 50 ms
  }
  std::string drawn = fx.err.text().substr(after_box);
  EXPECT_EQ(count(drawn, "\r["), 1u) << drawn;
  EXPECT_NE(drawn.find(" 0/1000 functions  0:00"), std::string::npos) << drawn;

  fx.now += 50ms;  // 100 ms since the first bar
  ui.progress(500, 1000);
  // Measured from the wait box this is 100 ms and 65 s, 65.1 s in all, which the third bar shows
  // as 1:05.
  fx.now += 65s;
  ui.progress(501, 1000);
  drawn = fx.err.text().substr(after_box);
  EXPECT_EQ(count(drawn, "\r["), 3u) << drawn;
  EXPECT_NE(drawn.find(" 500/1000 functions  0:00"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find(" 501/1000 functions  1:05"), std::string::npos) << drawn;

  ui.hide_wait_box();
  // The clearing sequence is four bytes long: a carriage return, the escape character, a bracket
  // and K. It must be the last thing in the stream.
  EXPECT_EQ(fx.err.text().substr(fx.err.text().size() - 4), "\r\x1b[K");  // the bar is cleared
  const size_t after_hide = fx.err.text().size();
  fx.now += 1s;
  // A second has passed, so the interval would allow a bar. It is the hidden wait box that keeps
  // this call silent.
  ui.progress(502, 1000);
  EXPECT_EQ(fx.err.text().size(), after_hide);
}

// TERM=dumb or NO_COLOR: the bar is redrawn and cleared with carriage
// returns and blanks alone, each line as wide as the terminal but one column.
TEST(console_progress, without_escapes_uses_blanks_alone) {
  fixture fx;
  fx.term.error_tty = true;
  fx.term.escapes = false;
  console_ui ui = fx.make();
  ui.show_wait_box("Working..");
  const size_t after_box = fx.err.text().size();
  ui.progress(3, 10);
  fx.now += 1s;
  ui.progress(7, 10);
  ui.hide_wait_box();
  const std::string drawn = fx.err.text().substr(after_box);
  EXPECT_EQ(drawn.find('\x1b'), std::string::npos) << drawn;
  EXPECT_NE(drawn.find(" 7/10 functions"), std::string::npos) << drawn;
  for (const std::string &line : {progress_line(80, "", 7, 10, " 7/10", false), progress_clear(80, false)}) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.front(), '\r');
  }
  // One carriage return and 79 columns make 80 bytes. The last column stays free, since a line
  // that fills it may wrap on some terminals and a carriage return would then no longer reach the
  // start of the bar.
  EXPECT_EQ(progress_line(80, "", 7, 10, " 7/10", false).size(), 80u);
  EXPECT_EQ(progress_clear(80, false), "\r" + std::string(79, ' ') + "\r");
  // The clear is a return, 79 blanks and another return, 81 bytes, hence the length taken from the
  // end.
  EXPECT_EQ(drawn.substr(drawn.size() - 81), progress_clear(80, false));
}

// -q: no dialog, no wait box, no bar; the dialog answered as --yes says.
TEST(console_dialog, quiet_shows_nothing_and_needs_yes) {
  // The terminal could both answer and show a bar here, so the silence is due to quiet alone.
  // Confirmed, the run writes nothing at all; cancelled, it writes one line that gives the reason.
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes);
    fixture fx;
    fx.term.error_tty = true;
    fx.options.quiet = true;
    fx.options.assume_yes = yes;
    console_ui ui = fx.make();
    EXPECT_EQ(ui.ask_form(dialog()), yes);
    EXPECT_EQ(fx.term.reads, 0);
    ui.show_wait_box("Working..");
    fx.now += 1s;
    ui.progress(5, 10);
    ui.hide_wait_box();
    EXPECT_EQ(fx.err.text(), yes ? "" : "tessarin: the dialog is not shown with -q, so it is cancelled; --yes confirms it\n");
  }
}

TEST(console_progress, none_when_stderr_is_not_a_terminal) {
  fixture fx;
  console_ui ui = fx.make();
  ui.show_wait_box("Working..");
  const std::string box = fx.err.text();
  for (int i = 0; i < 10; ++i) {
    fx.now += 1s;
    ui.progress(i, 10);
  }
  ui.hide_wait_box();
  // The box text itself is still written to a stream that is no terminal. Ten seconds of progress
  // calls and the hiding of the box must add nothing to it.
  EXPECT_EQ(fx.err.text(), box);
  EXPECT_EQ(box.find('\r'), std::string::npos);
  EXPECT_EQ(box.find("Ctrl-C"), std::string::npos);
}

TEST(console_break_key, break_after_counts_polls) {
  struct row {
    std::optional<uint64_t> after;
    int first_down;  // 1-based poll, 0 for never within 6 polls
  };
  // Both 0 and 1 give a key that is down at the first poll, 3 gives it at the third, and 7 lies
  // beyond the six polls made, so it reads as never.
  for (row r : {row{std::nullopt, 0}, row{0, 1}, row{1, 1}, row{3, 3}, row{7, 0}}) {
    fixture fx;
    fx.options.break_after = r.after;
    console_ui ui = fx.make();
    int first = 0;
    for (int poll = 1; poll <= 6; ++poll) {
      bool down = ui.break_key_down();
      if (down && !first) first = poll;
      if (first) {
        EXPECT_TRUE(down) << "the key stays down once it is";
      }
    }
    EXPECT_EQ(first, r.first_down) << (r.after ? std::to_string(*r.after) : "none");
    // Polls are counted whether or not the key is down, and also when no break_after is set.
    EXPECT_EQ(ui.polls(), 6u);
  }
}

TEST(console_break_key, ctrl_c_reads_as_the_key_down_at_the_next_poll) {
  // The real terminal is used, not the scripted one, since a real signal has to arrive.
  auto term = make_system_terminal();
  capture out, err;
  console_ui ui(*term, {}, out.file(), err.file());
  {
    interrupt_scope caught(*term);
    EXPECT_FALSE(ui.break_key_down());
    // Outside an interrupt_scope this signal would by default end the test program. raise returns
    // only once the handler has run, so the next poll can be checked without waiting.
    std::raise(SIGINT);
    EXPECT_TRUE(ui.break_key_down());
  }
  {
    // A Ctrl-C of an earlier run counts for nothing in the next.
    interrupt_scope caught(*term);
    EXPECT_FALSE(ui.break_key_down());
  }
}

// Fractions are cut, not rounded: 59.999 s is still 0:59. The minutes get a leading zero only once
// there are hours before them, so 65 s is 1:05 and 3787 s is 1:03:07.
TEST(format_elapsed, minutes_and_hours) {
  EXPECT_EQ(format_elapsed(0s), "0:00");
  EXPECT_EQ(format_elapsed(59s + 999ms), "0:59");
  EXPECT_EQ(format_elapsed(65s), "1:05");
  EXPECT_EQ(format_elapsed(3600s + 3 * 60s + 7s), "1:03:07");
}

}  // namespace
}  // namespace tessarin::console
