#include "sdk/descriptor.h"

#include "plugin/run_driver.h"

namespace {

// Separate arrays: the host may treat each text as its own.
char comment_text[] = "Tessarin: .";
char help_text[] = "Tessarin: .";
char menu_name[] = "Tessarin";
char hotkey[] = "Alt-6";

int HOST_API init(void) { return 1; }

void HOST_API term(void) {}

void HOST_API run(int /*arg*/) { process_all_functions(); }

}  // namespace

extern "C" {

PLUGIN_EXPORT plugin_descriptor PLUGIN = {
    plugin_interface_version,
    plugin_unload_after_run,
    init,
    term,
    run,
    comment_text,
    help_text,
    menu_name,
    hotkey,
};

}  // extern "C"
