# Functions nothing calls, laid out as a JIT's ahead-of-time code is: each
# after int3 padding, reached only through a table of entry points that the
# program builds at run time. Between them, the shapes that hid or split
# them: a tail jump over the functions after it, a call that never returns
# with dead bytes or a trap after it, an assertion's trap branched over,
# and data that holds a call's return address or the middle of an
# instruction.
        .text
        .globl  _start
        .type   _start, @function
_start:
        xor     %edi, %edi
        call    report
        mov     $60, %eax
        syscall
        hlt
        .size   _start, .-_start

        .p2align 4, 0xcc
        .type   report, @function
report:
        lea     message(%rip), %rsi
        mov     $1, %eax
        mov     $1, %edi
        mov     $message_end - message, %edx
        syscall
        ret
        .size   report, .-report

        .p2align 6, 0xcc
        .type   fatal, @function
fatal:
        mov     $60, %eax
        mov     $1, %edi
        syscall
        ud2
        .size   fatal, .-fatal

        .p2align 6, 0xcc
        .type   dispatch, @function
dispatch:
        cmp     $8, %edi
        je      check_range
        jmp     finish
        .size   dispatch, .-dispatch

        .p2align 6, 0xcc
        .type   dispatch_odd, @function
dispatch_odd:
        push    %rbp
        mov     %rsp, %rbp
        cmp     $3, %edi
        jne     1f
        call    fatal
        mov     %rbp, %rsp
        pop     %rbp
1:      lea     1(%rdi), %eax
        pop     %rbp
        ret
        .size   dispatch_odd, .-dispatch_odd

        .p2align 6, 0xcc
        .type   raise_error, @function
raise_error:
        push    %rbp
        mov     %rsp, %rbp
        push    %rdi
        call    fatal
        mov     %rbp, %rsp
        pop     %rbp
        .size   raise_error, .-raise_error

        .p2align 6, 0xcc
        .type   check_range, @function
check_range:
        cmp     $100, %edi
        ja      1f
        int3
1:      test    %edi, %edi
        jne     2f
        call    fatal
        int3
2:      mov     %edi, %eax
        ret
        .size   check_range, .-check_range

        .p2align 6, 0xcc
        .type   twice, @function
twice:
        push    %rbx
        mov     %edi, %ebx
        call    check_range
.Lafter_check:
        add     %ebx, %eax
        pop     %rbx
        ret
        .size   twice, .-twice

        .p2align 6, 0xcc
        .type   scale, @function
scale:
        lea     (%rdi,%rdi,2), %eax
.Linside_shift:
        shl     $2, %eax
        add     $7, %eax
        ret
        .size   scale, .-scale

        .p2align 6, 0xcc
        .type   finish, @function
finish:
        push    %rbp
        mov     %rsp, %rbp
        mov     %edi, %eax
        imul    %eax, %eax
        pop     %rbp
        ret
        .size   finish, .-finish

        .p2align 6, 0xcc
        .type   last, @function
last:
        xor     %eax, %eax
        cmp     $2, %edi
        jb      1f
        mov     $2, %eax
1:      ret
        .size   last, .-last

        .p2align 6, 0xcc
        .type   after_last, @function
after_last:
        mov     %edi, %eax
        neg     %eax
        ret
        .size   after_last, .-after_last

        .section .rodata
message:
        .ascii  "gap sample\n"
message_end:

        .data
        .p2align 3
        # Where a stack walker looks up the call it is in, and where a
        # profiler's sample fell: no function starts at either.
        .quad   .Lafter_check
        .quad   .Linside_shift + 1
