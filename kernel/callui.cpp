// callui: the host's user-interface requests, each passed as a request number
// and its arguments.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <type_traits>

#include "kernel/kernel_state.h"

namespace tessarin::kernel {
namespace {

std::string vformat(const char *fmt, va_list args) {
  if (!fmt) return {};
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

// A va_list arrives as it decays when passed: a char pointer on 32-bit
// Windows, a pointer to the register save area's tag on x86-64 System V.
using passed_va_list = std::decay_t<va_list>;

// The requests that show text take a format (or form) text and then the
// va_list of its arguments: reads both from ap and hands them to use.
template <class Use>
auto with_forwarded_args(va_list &ap, Use &&use) {
  const char *text = va_arg(ap, const char *);
  passed_va_list passed = va_arg(ap, passed_va_list);
  va_list inner;
  va_copy(inner, passed);
  auto result = use(text, inner);
  va_end(inner);
  return result;
}

int HOST_CDECL dispatch(int request, ...) {
  state &s = st();
  ++s.counts.callui;
  va_list ap;
  va_start(ap, request);
  int result = 0;
  switch (request) {
    case ui_msg: {
      std::string text = with_forwarded_args(ap, vformat);
      if (s.ui) s.ui->message(text);
      result = static_cast<int>(text.size());
      break;
    }
    case ui_mbox: {
      int kind = va_arg(ap, int);
      if (kind == mbox_hide) {
        s.wait_box_up = false;
        if (s.ui) s.ui->hide_wait_box();
      } else {
        std::string text = with_forwarded_args(ap, vformat);
        if (kind == mbox_wait) {
          s.wait_box_up = true;
          if (s.ui) s.ui->show_wait_box(text);
        } else if (s.ui) {
          s.ui->warning(text);
        }
      }
      result = 1;
      break;
    }
    case ui_form: {
      form f = with_forwarded_args(ap, parse_form);
      result = s.ui && s.ui->ask_form(f) ? 1 : 0;
      break;
    }
    case ui_screenea: {
      ea_t *out = va_arg(ap, ea_t *);
      if (out) *out = s.screen_ea;
      result = 1;
      break;
    }
    case ui_jumpto: {
      ea_t ea = va_arg(ap, ea_t);
      s.screen_ea = ea;
      if (s.ui) s.ui->view_moved(ea);
      result = 1;
      break;
    }
    default:
      break;
  }
  va_end(ap);
  return result;
}

}  // namespace
}  // namespace tessarin::kernel

extern "C" {
callui_t callui = &tessarin::kernel::dispatch;
}
