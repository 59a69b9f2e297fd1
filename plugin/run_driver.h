// The plug-in's command: every function of the database, one after another.
#pragma once

#include "plugin/host.h"

extern ea_t saved_screen_ea;
extern double counter_frequency;
extern char duration_text[64];

extern const char plugin_version[];
extern const char plugin_build_date[];
extern const char form_text[];

void process_all_functions(void);

// Seconds on the high-resolution counter; only differences mean anything.
double get_seconds(void);

// "1.50 minutes" and the like, in duration_text, valid until the next call.
const char *format_duration(double seconds);
