/*
 * Tests the built plug-in as a host meets it: loaded with dlopen, driven through its exported
 * descriptor and unloaded again. loaded_module spans one load, and the tests call init, run and
 * term through the descriptor in that order. The fixture gives the kernel a recording user
 * interface, whose messages and events, together with the comments in the database, show what the
 * plug-in did.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sdk/descriptor.h"
#include "tests/support/test_db.h"

namespace {

using tessarin::database;
using tessarin::testing::recording_ui;
using tessarin::testing::test_db;
namespace kernel = tessarin::kernel;

// Loads the module afresh, as a host does for each run of a plug-in that asks
// to be unloaded after it.
class loaded_module {
 public:
  // RTLD_NOW resolves the module's undefined symbols at once, so a missing one fails here and not
  // in the middle of a run.
  loaded_module() : handle_(dlopen(TESSARIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {
    // A constructor that throws has no destructor call, so dlclose never gets a null handle.
    if (!handle_) throw std::runtime_error(dlerror());
  }
  ~loaded_module() { dlclose(handle_); }
  loaded_module(const loaded_module &) = delete;
  loaded_module &operator=(const loaded_module &) = delete;

  // The descriptor lies inside the module, so the pointer is good only while this object lives. It
  // is null if the symbol is not found.
  plugin_descriptor *descriptor() const {
    return static_cast<plugin_descriptor *>(dlsym(handle_, PLUGIN_SYMBOL));
  }
  void *symbol(const char *name) const { return dlsym(handle_, name); }

 private:
  void *handle_;
};

database two_commentable() {
  return test_db{}
      .function(0x1000, 2)
      .function(0x1100, 2)
      .string(0x8000, "first text")
      .string(0x8100, "second text")
      .data_ref(0x1000, 0x8000)
      .data_ref(0x1100, 0x8100)
      .build();
}

class module : public ::testing::Test {
 protected:
  void SetUp() override { kernel::set_ui(&ui); }
  void TearDown() override {
    kernel::set_ui(nullptr);
    kernel::close_database();
  }
  recording_ui ui;
};

TEST_F(module, descriptor_values) {
  loaded_module m;
  plugin_descriptor *d = m.descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->interface_version, 76);
  EXPECT_EQ(d->option_flags, 8);
  EXPECT_STREQ(d->comment_text, "Tessarin: .");
  EXPECT_STREQ(d->help_text, "Tessarin: .");
  // Compares addresses, not text: the two strings read the same but must be separate arrays.
  EXPECT_NE(d->comment_text, d->help_text);
  EXPECT_STREQ(d->menu_name, "Tessarin");
  EXPECT_STREQ(d->hotkey, "Alt-6");
  ASSERT_NE(d->init, nullptr);
  ASSERT_NE(d->term, nullptr);
  ASSERT_NE(d->run, nullptr);
}

TEST_F(module, exports_nothing_but_the_descriptor) {
  loaded_module m;
  for (const char *name : {"process_all_functions", "associate_function_strings", "compose_comment",
                           "clean_string", "comments_generated", "saved_screen_ea", "format_duration",
                           "get_seconds", "counter_frequency"})
    EXPECT_EQ(m.symbol(name), nullptr) << name;
}

TEST_F(module, load_init_term_unload_without_run_touches_nothing) {
  database d = two_commentable();
  kernel::open_database(&d);
  {
    loaded_module m;
    EXPECT_EQ(m.descriptor()->init(), 1);
    m.descriptor()->term();
  }
  EXPECT_EQ(ui.messages, "");
  EXPECT_TRUE(ui.events.empty());
  // The database was open all along, so a request made by loading, init or term would be counted
  // here.
  EXPECT_EQ(kernel::counts().database_requests(), 0u);
  EXPECT_FALSE(d.meta[0].repeatable_comment.has_value());
}

TEST_F(module, init_consents_before_analysis_and_without_functions) {
  database d = test_db{}.auto_analysis(false).build();
  kernel::open_database(&d);
  loaded_module m;
  EXPECT_EQ(m.descriptor()->init(), 1);
}

TEST_F(module, each_fresh_load_counts_only_its_own_comments) {
  struct step {
    bool fresh_database;
    int run_arg;
    const char *count_line;
  } steps[] = {
      {true, 0, "Comments generated: 2\n"},
      {true, -7, "Comments generated: 2\n"},  // any argument gives the same run
      {false, 12345, "Comments generated: 0\n"},  // commented functions are left alone
  };
  // Kept outside the loop because the third step reopens the database that the second one
  // commented. Its count of 0 shows that nothing carried over from the load before.
  database d;
  for (const auto &s : steps) {
    if (s.fresh_database) d = two_commentable();
    kernel::open_database(&d);
    // Clears the earlier steps' messages, or the search below could find an old count line. The
    // object stays in place, so the kernel's pointer to it still holds.
    ui = recording_ui{};
    // Destroyed at the end of each pass, so the next step loads the module anew.
    loaded_module m;
    plugin_descriptor *p = m.descriptor();
    ASSERT_EQ(p->init(), 1);
    p->run(s.run_arg);
    p->term();
    EXPECT_NE(ui.messages.find(s.count_line), std::string::npos) << ui.messages;
    EXPECT_EQ(d.meta[0].repeatable_comment, "<\"first text\">");
    EXPECT_EQ(d.meta[1].repeatable_comment, "<\"second text\">");
  }
}

}  // namespace
