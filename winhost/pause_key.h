// On Windows the plug-in asks the system itself whether Pause/Break is down
// (USER32's GetAsyncKeyState), so the host cannot answer its polls as the
// native host does. Where the native host would answer "down", this one
// presses the key: --break-after and Ctrl-C become a real key press, which
// the plug-in sees at its next poll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "console/terminal.h"
#include "kernel/kernel.h"

namespace tessarin::winhost {

class pause_key_ui final : public kernel::ui_sink {
 public:
  // break_after: as the native option; the key is down from the poll after
  // the N-th function on (0 and 1 alike: the first poll).
  pause_key_ui(kernel::ui_sink &inner, std::optional<uint64_t> break_after);
  ~pause_key_ui() override;  // lets the key go again, and Ctrl-C
  pause_key_ui(const pause_key_ui &) = delete;
  pause_key_ui &operator=(const pause_key_ui &) = delete;

  void message(const std::string &text) override { inner_.message(text); }
  void warning(const std::string &text) override { inner_.warning(text); }
  void show_wait_box(const std::string &text) override { inner_.show_wait_box(text); }
  void hide_wait_box() override { inner_.hide_wait_box(); }
  bool ask_form(const kernel::form &f) override { return inner_.ask_form(f); }
  void view_moved(ea_t ea) override { inner_.view_moved(ea); }
  void progress(int index, int total) override;

  // False when the system refused the key press; the run then goes on.
  bool key_pressed_ok() const;

 private:
  kernel::ui_sink &inner_;
  std::optional<uint64_t> break_after_;
};

}  // namespace tessarin::winhost
