// Plug-in modules this host must refuse. Nothing of theirs may be called
// beyond what the host is told; anything else aborts the test.
#include <cstdlib>

#include "sdk/descriptor.h"

namespace {

char text[] = "Refused";
char menu_name[] = "Refused";
char hotkey[] = "Alt-9";

int HOST_API init(void) {
#if TEST_INIT_RESULT == 0
  return 0;
#else
  std::abort();
#endif
}
void HOST_API term(void) { std::abort(); }
void HOST_API run(int) { std::abort(); }

}  // namespace

extern "C" {

PLUGIN_EXPORT plugin_descriptor PLUGIN = {
    TEST_INTERFACE_VERSION, plugin_unload_after_run, init, term, run, text, text, menu_name, hotkey,
};

}  // extern "C"
