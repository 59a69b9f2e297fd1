/* Hand-written code whose unwind entry starts after its first instruction,
   as vector maths libraries and crypto routines have it: the symbol, not the
   entry, says where the function starts. */
#include <stdio.h>

static const char *volatile sink;
__attribute__((noinline, noipa)) void use(const char *s) { sink = s; }

extern void late_frame(void);
__asm__(
    ".section .rodata\n"
    "late_frame_text: .string \"late frame text\"\n"
    ".text\n"
    ".globl late_frame\n"
    ".type late_frame, @function\n"
    "late_frame:\n"
    "  nop\n"
    ".cfi_startproc\n"
    "  subq $8, %rsp\n"
    ".cfi_adjust_cfa_offset 8\n"
    "  leaq late_frame_text(%rip), %rdi\n"
    "  call use\n"
    "  addq $8, %rsp\n"
    ".cfi_adjust_cfa_offset -8\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size late_frame, .-late_frame\n");

int main(void) {
  late_frame();
  return 0;
}
