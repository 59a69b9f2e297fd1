/*
 * Drives one run of the plug-in from banner to closing summary. It checks that autoanalysis is
 * done, asks for confirmation, and then, with a wait box up, passes each function record to
 * associate_function_strings. The screen address is saved before that loop and restored on both
 * ways out of it. The timing helpers share a cached counter frequency, which the summary also
 * checks before it formats a duration.
 */
#include "plugin/run_driver.h"

#include <stdio.h>
#include <string.h>

#include "engine/associate.h"

ea_t saved_screen_ea;
double counter_frequency;
char duration_text[64];

const char plugin_version[] = "1.0B";
const char plugin_build_date[] = "May 13 2008";

const char form_text[] =
    "BUTTON YES* Continue\n"
    "HELP\n"
    "\"Tessarin\"Extracts strings from each function and intelligently adds them\n"
    "to the function comment line.\n"
    "\n"
    "Written by Kelvorn.\n"
    "\n"
    "See \"Tessarin.txt\" for more information.\n"
    "ENDHELP\n"
    "<Tessarin Plug-in>\n"
    "-Version: %A, %A, by Kelvorn-\n"
    "\n"
    "Extracts strings from each function and intelligently adds them\n"
    "to the function comment line.\n"
    "\n"
    "\n";

namespace {

const double seconds_per_hour = 3600.0;
const double seconds_per_minute = 60.0;

// Shown instead of a number when the counter has no frequency to divide by.
const char unknown_duration[] = "unknown (no high-resolution counter)";

// Needs saved_screen_ea to be filled already, so it belongs only after the ui_screenea request.
void restore_view_and_close_wait_box() {
  callui(ui_jumpto, saved_screen_ea, 0);
  callui(ui_mbox, mbox_hide, static_cast<const char *>(nullptr), 0);
}

}  // namespace

double get_seconds(void) {
  int64_t count = 0;
  QueryPerformanceCounter(&count);
  // Asked once and cached. An answer of zero leaves the cache at zero, so the next call asks again
  // and the quotient below is not a usable time.
  if (counter_frequency == 0.0) {
    int64_t frequency = 0;
    QueryPerformanceFrequency(&frequency);
    counter_frequency = static_cast<double>(frequency);
  }
  return static_cast<double>(count) / counter_frequency;
}

// The unit is chosen before rounding: 90 gives "1.50 minutes", while 59.999 gives "60.00 seconds".
const char *format_duration(double seconds) {
  memset(duration_text, 0, sizeof duration_text);
  // Comparisons, not a negated test: a NaN falls through to seconds.
  if (seconds >= seconds_per_hour)
    snprintf(duration_text, sizeof duration_text, "%.2f hours", seconds / seconds_per_hour);
  else if (seconds >= seconds_per_minute)
    snprintf(duration_text, sizeof duration_text, "%.2f minutes", seconds / seconds_per_minute);
  else
    snprintf(duration_text, sizeof duration_text, "%.2f seconds", seconds);
  return duration_text;
}

void process_all_functions(void) {
  host_msg("\n== Tessarin plug-in: v: %s - %s, By Kelvorn ==\n", plugin_version, plugin_build_date);

  if (!autoIsOk()) {
    host_mbox(mbox_warning, "Autoanalysis must finish first before you run this plug-in!");
    host_msg("\n*** Aborted ***\n");
    return;
  }

  if (host_form(form_text, plugin_version, plugin_build_date) == 0) {
    host_msg(" - Canceled -\n");
    return;
  }

  host_msg("\nWorking, <Press Pause/Break key to abort>...\n");
  host_mbox(mbox_wait,
            "Working..\nTake a smoke, drink some coffee, this could be a while..  \n\n"
            "<Press Pause/Break key to abort>");
  callui(ui_screenea, &saved_screen_ea);
  const double started = get_seconds();

  const int count = get_func_qty();
  host_msg("Functions to process: %d\n", count);
  for (int index = 0; index < count; ++index) {
    func_t *pfn = getn_func(index);
    // A missing record ends the run without a summary, unlike a key abort, which breaks out and
    // still reports its totals.
    if (!pfn) {
      host_msg("\n*** Failed to get function for index: %d! ***\n", index);
      restore_view_and_close_wait_box();
      return;
    }
    associate_function_strings(pfn);
    // A key held down sets the top bit of the short, which makes it negative. The poll follows the
    // work, so the current function is always finished first.
    if (GetAsyncKeyState(PAUSE_BREAK_KEY) < 0) {
      host_msg("\n*** Aborted ***\n\n");
      break;
    }
  }

  restore_view_and_close_wait_box();
  host_msg("Comments generated: %d\n", comments_generated);
  const double elapsed = get_seconds() - started;
  host_msg("        Total time: %s.\n",
           counter_frequency == 0.0 ? unknown_duration : format_duration(elapsed));
  host_msg("Finsihed.\n-------------------------------------------------------------\n");
}
