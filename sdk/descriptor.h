// The record a host reads from the plug-in library: its one export, PLUGIN.
#pragma once

#include "sdk/host.h"

#if defined(_WIN32)
#  define PLUGIN_EXPORT __declspec(dllexport)
#else
#  define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

enum {
  plugin_interface_version = 76,
  plugin_unload_after_run = 8,  // the host unloads the library once run returns
};

struct plugin_descriptor {
  int32_t interface_version;
  int32_t option_flags;
  int(HOST_API *init)(void);
  void(HOST_API *term)(void);
  void(HOST_API *run)(int arg);
  const char *comment_text;
  const char *help_text;
  const char *menu_name;
  const char *hotkey;
};

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(plugin_descriptor) == 36, "nine 32-bit fields, no gaps");
static_assert(offsetof(plugin_descriptor, init) == 8, "init at 8");
static_assert(offsetof(plugin_descriptor, term) == 12, "term at 12");
static_assert(offsetof(plugin_descriptor, run) == 16, "run at 16");
static_assert(offsetof(plugin_descriptor, comment_text) == 20, "comment at 20");
static_assert(offsetof(plugin_descriptor, help_text) == 24, "help at 24");
static_assert(offsetof(plugin_descriptor, menu_name) == 28, "menu name at 28");
static_assert(offsetof(plugin_descriptor, hotkey) == 32, "hotkey at 32");
#endif

// The symbol a host looks up.
#define PLUGIN_SYMBOL "PLUGIN"
