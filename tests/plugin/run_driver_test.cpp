/*
 * Runs the plug-in's driver inside the test program on small databases and compares its output
 * with the full text a user would see. The fixture installs a recording user interface and an
 * artificial counter; run opens a database and calls process_all_functions, and the checks then
 * read the recorded messages and events and the database's comments. The comment count, counter
 * frequency and saved view are globals, which SetUp resets so that tests do not affect one
 * another. The last tests call get_seconds and format_duration directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/associate.h"
#include "plugin/run_driver.h"
#include "tests/support/test_db.h"

namespace {

using tessarin::database;
using tessarin::testing::recording_ui;
using tessarin::testing::test_db;
namespace kernel = tessarin::kernel;

// These texts are compared byte for byte, so their spelling, spacing and line ends must match what
// the driver prints.
const std::string banner = "\n== Tessarin plug-in: v: 1.0B - May 13 2008, By Kelvorn ==\n";
const std::string working = "\nWorking, <Press Pause/Break key to abort>...\n";
const std::string wait_text =
    "wait: Working..\nTake a smoke, drink some coffee, this could be a while..  \n\n"
    "<Press Pause/Break key to abort>";
const std::string finish = "Finsihed.\n-------------------------------------------------------------\n";

// time is the finished text with its unit, such as "1.50 minutes".
std::string summary(int comments, const std::string &time) {
  return "Comments generated: " + std::to_string(comments) + "\n        Total time: " + time + ".\n" + finish;
}

// Three functions with one string each; the view starts at 0x9999.
database three_functions() {
  return test_db{}
      .screen(0x9999)
      .function(0x1000, 2)
      .function(0x1100, 2)
      .function(0x1200, 2)
      .string(0x8000, "alpha string")
      .string(0x8100, "beta string")
      .string(0x8200, "gamma string")
      .data_ref(0x1000, 0x8000)
      .data_ref(0x1100, 0x8100)
      .data_ref(0x1200, 0x8200)
      .build();
}

class run_driver : public ::testing::Test {
 protected:
  void SetUp() override {
    comments_generated = 0;
    counter_frequency = 0.0;
    saved_screen_ea = 0;
    // Each reading advances the counter by 90 seconds: start and end are 90 apart
    // when nothing else reads it.
    ticks = 0;
    // 90 * 1000 ticks at 1000 a second are 90 seconds, and 90 / 60 gives the "1.50 minutes" in the
    // expected summaries.
    kernel::set_counter([this] { return ticks += 90 * 1000; }, 1000);
    kernel::set_ui(&ui);
  }
  void TearDown() override {
    // The kernel holds a pointer to ui and a counter that captured this fixture, so both are
    // withdrawn before the fixture is destroyed.
    kernel::set_ui(nullptr);
    kernel::close_database();
    kernel::reset_counter();
  }
  // Keeps a pointer to d for commented and later checks, so d must live as long as they need it.
  void run(database &d) {
    db = &d;
    kernel::open_database(db);
    process_all_functions();
  }
  size_t commented() const {
    size_t n = 0;
    for (const auto &m : db->meta) n += m.repeatable_comment.has_value();
    return n;
  }

  recording_ui ui;
  database *db = nullptr;
  int64_t ticks = 0;
};

TEST_F(run_driver, auto_analysis_not_finished) {
  database d = test_db{}.auto_analysis(false).function(0x1000, 3).build();
  run(d);
  EXPECT_EQ(ui.messages, banner + "\n*** Aborted ***\n");
  // The warning is the sole event: analysis is checked before the dialog is shown.
  EXPECT_EQ(ui.events,
            std::vector<std::string>{"warning: Autoanalysis must finish first before you run this plug-in!"});
}

TEST_F(run_driver, dialog_cancelled) {
  database d = three_functions();
  ui.confirm = false;
  run(d);
  EXPECT_EQ(ui.messages, banner + " - Canceled -\n");
  // No wait box appears, so there is none to hide either.
  EXPECT_EQ(ui.events, std::vector<std::string>{"form"});
  EXPECT_EQ(commented(), 0u);
}

TEST_F(run_driver, dialog_shows_version_and_date) {
  database d = test_db{}.build();
  run(d);
  EXPECT_EQ(ui.last_form.title, "Tessarin Plug-in");
  EXPECT_EQ(ui.last_form.yes_label, "Continue");
  EXPECT_NE(ui.last_form.body.find("-Version: 1.0B, May 13 2008, by Kelvorn-"), std::string::npos);
  EXPECT_NE(ui.last_form.help.find("See \"Tessarin.txt\" for more information."), std::string::npos);
}

TEST_F(run_driver, every_function_handled) {
  database d = three_functions();
  run(d);
  EXPECT_EQ(ui.messages, banner + working + "Functions to process: 3\n" + summary(3, "1.50 minutes"));
  EXPECT_EQ(commented(), 3u);
  EXPECT_EQ(db->meta[1].repeatable_comment, "<\"beta string\">");
  // The view is back where the user had it, after the wait box went up and before it closed.
  std::vector<std::string> expected{"form", wait_text, "jump 4096", "jump 4352", "jump 4608",
                                    "jump 39321", "hide wait"};
  // Jumps are recorded in decimal: 4096, 4352 and 4608 are the functions at 0x1000, 0x1100 and
  // 0x1200, and 39321 is the starting view, 0x9999.
  EXPECT_EQ(ui.events, expected);
  EXPECT_EQ(kernel::counts().key_polls, 3u);
}

TEST_F(run_driver, empty_database) {
  database d = test_db{}.screen(0x4242).build();
  run(d);
  EXPECT_EQ(ui.messages, banner + working + "Functions to process: 0\n" + summary(0, "1.50 minutes"));
  // The jump back happens even when no function was visited; 16962 is 0x4242.
  EXPECT_EQ(ui.events, (std::vector<std::string>{"form", wait_text, "jump 16962", "hide wait"}));
}

// The kernel records the view in the database only when it ends elsewhere
// than where it started: a database that named no view does not gain one.
TEST_F(run_driver, view_recorded_only_when_moved) {
  // Without a recorded view a session starts at the first function, 0x1000. Going to 0x2000 and
  // back therefore records nothing, while staying at 0x2000 records it as one change.
  struct row {
    std::optional<ea_t> view;
    std::vector<ea_t> jumps;
    std::optional<ea_t> recorded;
  } rows[] = {
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {0x2000, 0x1000}, std::nullopt},  // back at the first function
      {std::nullopt, {0x2000}, 0x2000},
      {0x4242, {}, 0x4242},
      {0x4242, {0x1000, 0x4242}, 0x4242},
      {0x4242, {0x1000}, 0x1000},
  };
  for (const auto &r : rows) {
    test_db t;
    if (r.view) t.screen(*r.view);
    database d = t.function(0x1000, 2).build();
    {
      // The block closes the session before the checks, since the view is recorded as the session
      // ends.
      kernel::session session(d, &ui);
      for (ea_t ea : r.jumps) callui(ui_jumpto, ea);
    }
    EXPECT_EQ(d.screen_ea, r.recorded) << r.jumps.size();
    EXPECT_EQ(d.changes, r.recorded != r.view ? 1u : 0u) << r.jumps.size();
  }
}

// A run that writes what a function already holds changes nothing, so the
// file it came from is not written again.
TEST_F(run_driver, only_a_comment_that_differs_counts_as_a_change) {
  database d = three_functions();
  run(d);
  EXPECT_EQ(d.changes, 3u);
  run(d);
  EXPECT_EQ(d.changes, 3u);

  // Null and empty text both clear a comment, and clearing one that is not there is no change.
  struct row {
    const char *name;
    std::optional<std::string> held;
    const char *written;
    bool changed;
  } rows[] = {
      {"the same text", "same", "same", false},
      {"other text", "same", "other", true},
      {"text where none was", std::nullopt, "new", true},
      {"cleared", "old", "", true},
      {"cleared with null", "old", nullptr, true},
      {"cleared where none was", std::nullopt, "", false},
  };
  for (const auto &r : rows) {
    database one = test_db{}.function(0x1000, 2).build();
    // The held text goes into comment, not repeatable_comment, to match the 0 passed last in the
    // call below.
    one.meta[0].comment = r.held;
    kernel::session session(one, &ui);
    // The call returns 1 in all rows, changed or not, so only the change count tells them apart.
    EXPECT_EQ(areacb_t_set_area_cmt(&funcs, getn_func(0), r.written, 0), 1) << r.name;
    EXPECT_EQ(one.changes, r.changed ? 1u : 0u) << r.name;
  }
}

TEST_F(run_driver, pause_break_is_polled_after_each_function) {
  struct row {
    int break_from_poll;
    size_t handled;
  } rows[] = {{1, 1}, {2, 2}, {3, 3}};
  // The poll follows the work, so a break at poll 1 still leaves one function commented. A break
  // at poll 3 comes after the last function and is reported as an abort all the same.
  for (const auto &r : rows) {
    database d = three_functions();
    ui = recording_ui{};
    ui.break_from_poll = r.break_from_poll;
    // SetUp runs once for the test, not for each row, so the count is cleared by hand.
    comments_generated = 0;
    run(d);
    EXPECT_EQ(ui.messages, banner + working + "Functions to process: 3\n" + "\n*** Aborted ***\n\n" +
                               summary(static_cast<int>(r.handled), "1.50 minutes"))
        << r.break_from_poll;
    EXPECT_EQ(commented(), r.handled);
    EXPECT_EQ(ui.events.back(), "hide wait");
  }
}

// A user interface that takes functions away from the database between two
// polls, as a host whose database changed under the plug-in would.
class shrinking_ui : public recording_ui {
 public:
  database *db = nullptr;
  size_t keep_after_first_poll = 0;
  bool break_key_down() override {
    // The first poll comes after function 0 is done, so the cut to one record takes away index 1
    // just before the driver asks for it. Both tables are cut alike because they share their
    // indices.
    if (polls++ == 0) {
      db->areas.resize(keep_after_first_poll);
      db->meta.resize(keep_after_first_poll);
    }
    return false;
  }
};

TEST_F(run_driver, missing_record_ends_the_run_without_summary) {
  database d = three_functions();
  shrinking_ui s;
  s.db = &d;
  s.keep_after_first_poll = 1;
  kernel::set_ui(&s);
  run(d);
  EXPECT_EQ(s.messages, banner + working + "Functions to process: 3\n" +
                            "\n*** Failed to get function for index: 1! ***\n");
  // Comments written before the failure stay.
  EXPECT_EQ(d.meta[0].repeatable_comment, "<\"alpha string\">");
  ASSERT_GE(s.events.size(), 2u);
  // This way out, too, restores the view first and then closes the wait box.
  EXPECT_EQ(s.events[s.events.size() - 2], "jump 39321");
  EXPECT_EQ(s.events.back(), "hide wait");
}

TEST_F(run_driver, counter_without_frequency_says_so) {
  kernel::set_counter([] { return int64_t{12345}; }, 0);
  database d = test_db{}.build();
  run(d);
  EXPECT_NE(ui.messages.find("        Total time: unknown (no high-resolution counter).\n"), std::string::npos);
  // Dividing by a frequency of 0 would make both readings infinite and their difference nan, so
  // neither word may show up in the output.
  EXPECT_EQ(ui.messages.find("nan"), std::string::npos);
  EXPECT_EQ(ui.messages.find("inf"), std::string::npos);
}

TEST(get_seconds, queries_the_frequency_once_while_it_is_known) {
  int64_t t = 0;
  int reads = 0;
  kernel::set_counter([&] { ++reads; return t += 500; }, 1000);
  // 0 stands for a frequency not yet known, which makes the first get_seconds ask for it.
  counter_frequency = 0.0;
  double a = get_seconds();
  double b = get_seconds();
  EXPECT_DOUBLE_EQ(counter_frequency, 1000.0);
  // Each call reads the counter once, and 500 ticks at 1000 a second are half a second.
  EXPECT_DOUBLE_EQ(b - a, 0.5);
  EXPECT_EQ(reads, 2);
  // The counter refers to locals of this test, and there is no fixture to withdraw it.
  kernel::reset_counter();
  counter_frequency = 0.0;
}

// The unit is chosen first and the number rounded after: 3599.9 is below 3600, so it is shown in
// minutes, and 59.998 rounds to "60.00 minutes". Negative values and NaN reach neither threshold
// and stay in seconds.
TEST(format_duration, picks_the_unit_from_the_unrounded_value) {
  struct row {
    double seconds;
    const char *text;
  } rows[] = {
      {3600, "1.00 hours"},
      {7200, "2.00 hours"},
      {60, "1.00 minutes"},
      {90, "1.50 minutes"},
      {3599.9, "60.00 minutes"},
      {59.999, "60.00 seconds"},
      {0, "0.00 seconds"},
      {-1.5, "-1.50 seconds"},
      {std::numeric_limits<double>::quiet_NaN(), "nan seconds"},
  };
  for (const auto &r : rows) EXPECT_STREQ(format_duration(r.seconds), r.text) << r.seconds;
}

TEST(format_duration, cuts_long_results_to_63_characters) {
  const char *text = format_duration(1e300);
  EXPECT_EQ(std::strlen(text), 63u);
  // The result is the shared buffer duration_text, so a later call overwrites it; compare or copy
  // the text before calling again.
  EXPECT_EQ(text, duration_text);
  // The 64th character is the terminator, which leaves 63 for text.
  EXPECT_EQ(duration_text[63], '\0');
}

}  // namespace
