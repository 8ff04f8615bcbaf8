// The floor of what a process costs: an entry point that makes the exit
// system call and nothing else.  Linked with no C library, no start-up files
// and no loader, so nothing runs in user space but these instructions.
extern "C" [[noreturn]] void _start()
{
#if defined(__x86_64__)
    asm volatile("mov $60, %%eax\n\txor %%edi, %%edi\n\tsyscall" ::: "memory");
#elif defined(__aarch64__)
    asm volatile("mov x8, #93\n\tmov x0, #0\n\tsvc #0" ::: "memory");
#else
// cppcheck-suppress preprocessorErrorDirective
#error "the exit system call is written for x86-64 and AArch64 only"
#endif
    __builtin_unreachable();
}
