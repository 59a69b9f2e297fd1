// Small databases for tests, and a user interface that records what the
// plug-in showed.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/database.h"
#include "kernel/kernel.h"

namespace tessarin::testing {

// One segment of zero bytes; strings are written into it where they are placed.
class test_db {
 public:
  static constexpr ea_t base = 0x1000;
  static constexpr uint32_t span = 0x20000;

  test_db() {
    seg_.name = ".data";
    seg_.start = base;
    seg_.bytes.assign(span, 0);
  }

  // A string item holding text and its terminator; raw bytes allowed.
  test_db &string(ea_t ea, const std::string &text) {
    std::memcpy(&seg_.bytes[ea - base], text.data(), text.size());
    seg_.bytes[ea - base + text.size()] = 0;
    b_.add_item(ea, static_cast<uint32_t>(text.size() + 1), flag_string);
    return *this;
  }
  // A UTF-16LE string item holding text and its zero code unit.
  test_db &wide_string(ea_t ea, const std::u16string &text) {
    for (size_t i = 0; i <= text.size(); ++i) {
      const char16_t u = i < text.size() ? text[i] : 0;
      seg_.bytes[ea - base + 2 * i] = static_cast<uint8_t>(u);
      seg_.bytes[ea - base + 2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    b_.add_item(ea, static_cast<uint32_t>(2 * (text.size() + 1)), flag_utf16_string);
    return *this;
  }
  // A UTF-32LE string item holding text and its zero code point.
  test_db &wide32_string(ea_t ea, const std::u32string &text) {
    for (size_t i = 0; i <= text.size(); ++i) {
      const char32_t c = i < text.size() ? text[i] : 0;
      for (size_t k = 0; k < 4; ++k) seg_.bytes[ea - base + 4 * i + k] = static_cast<uint8_t>(c >> (8 * k));
    }
    b_.add_item(ea, static_cast<uint32_t>(4 * (text.size() + 1)), flag_utf32_string);
    return *this;
  }
  // A string item whose bytes are set elsewhere (e.g. a shared tail).
  test_db &string_item(ea_t ea, uint32_t size) {
    b_.add_item(ea, size, flag_string);
    return *this;
  }
  test_db &item(ea_t ea, uint32_t size, flags_t flags) {
    b_.add_item(ea, size, flags);
    return *this;
  }
  // A function with `heads` code heads of `head_size` bytes each from start.
  test_db &function(ea_t start, uint32_t heads, uint32_t head_size = 4,
                    std::optional<std::string> repeatable = std::nullopt,
                    std::optional<std::string> regular = std::nullopt) {
    for (uint32_t i = 0; i < heads; ++i) b_.add_item(start + i * head_size, head_size, flag_code);
    function_meta m;
    m.name = "f_" + std::to_string(start);
    m.repeatable_comment = std::move(repeatable);
    m.comment = std::move(regular);
    b_.add_function(start, start + heads * head_size, std::move(m));
    return *this;
  }
  // A function record only; its items are added separately.
  test_db &bare_function(ea_t start, ea_t end, std::optional<std::string> repeatable = std::nullopt,
                         std::optional<std::string> regular = std::nullopt) {
    function_meta m;
    m.repeatable_comment = std::move(repeatable);
    m.comment = std::move(regular);
    b_.add_function(start, end, std::move(m));
    return *this;
  }
  test_db &data_ref(ea_t from, ea_t to) {
    b_.add_xref(from, to, xref_kind::data);
    return *this;
  }
  test_db &code_ref(ea_t from, ea_t to) {
    b_.add_xref(from, to, xref_kind::code);
    return *this;
  }
  test_db &auto_analysis(bool done) {
    b_.set_auto_analysis_done(done);
    return *this;
  }
  test_db &screen(ea_t ea) {
    b_.set_screen_ea(ea);
    return *this;
  }

  database build() {
    b_.add_segment(seg_);
    std::string error;
    auto db = b_.build(error);
    if (!db) throw std::runtime_error(error);
    return std::move(*db);
  }

 private:
  segment seg_;
  database_builder b_;
};

class recording_ui : public kernel::ui_sink {
 public:
  std::string messages;             // the message window, byte for byte
  std::vector<std::string> events;  // boxes, dialogs and view moves in order
  std::vector<ea_t> jumps;
  kernel::form last_form;
  bool confirm = true;
  int break_from_poll = 0;  // key reads down from this poll on (1-based); 0 never
  int polls = 0;

  void message(const std::string &text) override { messages += text; }
  void warning(const std::string &text) override { events.push_back("warning: " + text); }
  void show_wait_box(const std::string &text) override { events.push_back("wait: " + text); }
  void hide_wait_box() override { events.push_back("hide wait"); }
  bool ask_form(const kernel::form &f) override {
    last_form = f;
    events.push_back("form");
    return confirm;
  }
  void view_moved(ea_t ea) override {
    jumps.push_back(ea);
    events.push_back("jump " + std::to_string(ea));
  }
  bool break_key_down() override {
    ++polls;
    return break_from_poll > 0 && polls >= break_from_poll;
  }
};

}  // namespace tessarin::testing
