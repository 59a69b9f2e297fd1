// The few Windows routines the plug-in calls, answered by the kernel off
// Windows; on Windows they are the system's own and this file is not built.
#include <chrono>

#include "kernel/kernel_state.h"

using tessarin::kernel::st;

namespace {

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

extern "C" {

short GetAsyncKeyState(int vkey) {
  auto &s = st();
  ++s.counts.key_polls;
  if (vkey == PAUSE_BREAK_KEY && s.ui && s.ui->break_key_down()) return static_cast<short>(0x8000);
  return 0;
}

int QueryPerformanceCounter(int64_t *count) {
  auto &s = st();
  if (!count) return 0;
  *count = s.read_counter ? s.read_counter() : monotonic_ns();
  return 1;
}

int QueryPerformanceFrequency(int64_t *frequency) {
  auto &s = st();
  if (!frequency) return 0;
  *frequency = s.read_counter ? s.frequency : 1000000000;
  return 1;
}

}  // extern "C"
