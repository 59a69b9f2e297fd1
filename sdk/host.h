// The host operations the plug-in imports: the disassembler kernel (IDA.WLL)
// and the three Windows routines. Declared from what the plug-in relies on;
// the same header serves the native build and the 32-bit Windows build.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define HOST_API __stdcall
#  define HOST_CDECL __cdecl
#  if defined(TESSARIN_BUILDING_KERNEL)
#    define HOST_IMPORT __declspec(dllexport)
#  else
#    define HOST_IMPORT __declspec(dllimport)
#  endif
#else
#  define HOST_API
#  define HOST_CDECL
#  define HOST_IMPORT __attribute__((visibility("default")))
#endif

typedef uint32_t ea_t;
typedef uint32_t flags_t;

#define BADADDR ((ea_t)0xFFFFFFFF)

// The host's record of one function; the plug-in reads only these two fields.
struct func_t {
  ea_t start_ea;
  ea_t end_ea;  // exclusive
};

// Filled by xrefblk_t_first_from; the plug-in reads only `to`.
struct xrefblk_t {
  ea_t from;
  ea_t to;
  uint8_t iscode;
  uint8_t type;
  uint8_t user;
  uint8_t reserved;
};

// The host's collection of function areas; opaque to the plug-in.
struct areacb_t;

// User-interface requests, request code first.
enum ui_request {
  ui_jumpto = 7,        // (ea_t ea, int flags)
  ui_screenea = 10,     // (ea_t *out)
  ui_mbox = 21,         // (int kind, const char *format, va_list)
  ui_msg = 23,          // (const char *format, va_list)
  ui_form = 26,         // (const char *form, va_list)
};

enum ui_mbox_kind {
  mbox_warning = 2,
  mbox_wait = 9,
  mbox_hide = 10,
};

// Data references only.
#define XREF_DATA 2

// Item flags (get_flags_ex): the item's kind in two bits, and for data the
// type of its contents in the top four.
#define ITEM_KIND_MASK 0x00000600u
#define ITEM_CODE 0x00000600u
#define ITEM_DATA 0x00000400u
#define ITEM_TAIL 0x00000200u
#define DATA_TYPE_MASK 0xF0000000u
#define DATA_TYPE_STRING 0x50000000u

// The virtual-key code GetAsyncKeyState is asked about to stop a run.
#define PAUSE_BREAK_KEY 0x13

typedef int(HOST_CDECL *callui_t)(int request, ...);

#ifdef __cplusplus
extern "C" {
#endif

HOST_IMPORT extern callui_t callui;
HOST_IMPORT extern struct areacb_t funcs;

HOST_IMPORT int HOST_API autoIsOk(void);
HOST_IMPORT int HOST_API get_func_qty(void);
HOST_IMPORT struct func_t *HOST_API getn_func(int index);
HOST_IMPORT ea_t HOST_API next_head(ea_t ea, ea_t maxea);
HOST_IMPORT ea_t HOST_API get_item_end(ea_t ea);
HOST_IMPORT flags_t HOST_API get_flags_ex(ea_t ea, int how);
HOST_IMPORT int HOST_API get_ascii_contents(ea_t ea, size_t len, int32_t type, char *buf,
                                            size_t bufsize);
HOST_IMPORT int HOST_API xrefblk_t_first_from(struct xrefblk_t *xb, ea_t from, int flags);
HOST_IMPORT char *HOST_API areacb_t_get_area_cmt(struct areacb_t *cb, const struct func_t *area,
                                                 int repeatable);
HOST_IMPORT int HOST_API areacb_t_set_area_cmt(struct areacb_t *cb, const struct func_t *area,
                                               const char *cmt, int repeatable);
HOST_IMPORT char *HOST_API qstrncpy(char *dst, const char *src, size_t dstsize);
HOST_IMPORT void HOST_API qfree(void *ptr);

#if defined(_WIN32)
// Windows' own, from USER32 and KERNEL32.
__declspec(dllimport) short __stdcall GetAsyncKeyState(int vkey);
__declspec(dllimport) int __stdcall QueryPerformanceCounter(int64_t *count);
__declspec(dllimport) int __stdcall QueryPerformanceFrequency(int64_t *frequency);
#else
// The native host kernel stands in for them.
HOST_IMPORT short GetAsyncKeyState(int vkey);
HOST_IMPORT int QueryPerformanceCounter(int64_t *count);
HOST_IMPORT int QueryPerformanceFrequency(int64_t *frequency);
#endif

#ifdef __cplusplus
}
#endif

// A data item holding a text string.
static inline int is_string_item(flags_t flags) {
  return (flags & ITEM_KIND_MASK) == ITEM_DATA && (flags & DATA_TYPE_MASK) == DATA_TYPE_STRING;
}

// The text requests take a format and a va_list; these wrap them.
static inline void host_msg(const char *format, ...) {
  va_list va;
  va_start(va, format);
  callui(ui_msg, format, va);
  va_end(va);
}

static inline void host_mbox(int kind, const char *format, ...) {
  va_list va;
  va_start(va, format);
  callui(ui_mbox, kind, format, va);
  va_end(va);
}

static inline int host_form(const char *form, ...) {
  va_list va;
  va_start(va, form);
  int answer = callui(ui_form, form, va);
  va_end(va);
  return answer;
}

#ifdef __cplusplus
static_assert(sizeof(ea_t) == 4, "addresses are 32-bit");
static_assert(sizeof(xrefblk_t) == 12, "the cross-reference record is 12 bytes");
static_assert(offsetof(xrefblk_t, to) == 4, "the target is the second 32-bit field");
static_assert(offsetof(func_t, end_ea) == 4, "the record starts with start and end address");
#endif
