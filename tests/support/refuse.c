// Runs a program behind a seccomp filter that answers some system calls with an error, as an old
// kernel or a container's filter does.
//
// Usage: refuse RULE... -- PROGRAM [ARGUMENT]...
// RULE   CALL=ERROR        every call of that name fails with that error
//        CALL:N:BITS=ERROR only the calls whose argument N has all of BITS set, as O_TMPFILE in
//                          openat's flags: "openat:2:0x410000=EINVAL"
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_RULES 8

struct named {
    const char* name;
    long value;
};

static const struct named calls[] = {
    {"faccessat2", SYS_faccessat2}, {"openat", SYS_openat},       {"open", SYS_open},
    {"renameat2", SYS_renameat2},   {"statx", SYS_statx},         {"syncfs", SYS_syncfs},
    {"linkat", SYS_linkat},         {"fallocate", SYS_fallocate},
};

static const struct named errors[] = {
    {"ENOSYS", ENOSYS}, {"EPERM", EPERM},   {"EOPNOTSUPP", EOPNOTSUPP},
    {"EINVAL", EINVAL}, {"EISDIR", EISDIR}, {"EACCES", EACCES},
};

static long lookup(const struct named* table, size_t size, const char* name) {
    for (size_t i = 0; i < size; ++i) {
        if (strcmp(table[i].name, name) == 0) return table[i].value;
    }
    fprintf(stderr, "refuse: unknown name %s\n", name);
    exit(2);
}

#define LOOKUP(table, name) lookup(table, sizeof table / sizeof *table, name)

int main(int argc, char** argv) {
    struct sock_filter program[4 + MAX_RULES * 6 + 1];
    size_t length = 0;
    // Another architecture's numbers would mean other calls.
    program[length++] =
        (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    program[length++] =
        (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    program[length++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);

    int arg = 1;
    int rules = 0;
    for (; arg < argc && strcmp(argv[arg], "--") != 0; ++arg, ++rules) {
        if (rules == MAX_RULES) return fprintf(stderr, "refuse: too many rules\n"), 2;
        char call[32];
        char error[32];
        unsigned int index = 0;
        unsigned long bits = 0;
        const int masked = sscanf(argv[arg], "%31[^:]:%u:%li=%31s", call, &index, &bits, error);
        if (masked != 4 && sscanf(argv[arg], "%31[^=]=%31s", call, error) != 2) {
            return fprintf(stderr, "refuse: cannot read rule %s\n", argv[arg]), 2;
        }
        const __u32 answer = SECCOMP_RET_ERRNO | (__u32)LOOKUP(errors, error);
        const __u32 number = (__u32)LOOKUP(calls, call);
        // Each rule jumps past itself where it does not apply: two steps, or five with a mask.
        program[length++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                                         offsetof(struct seccomp_data, nr));
        program[length++] =
            (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, masked == 4 ? 4 : 1);
        if (masked == 4) {
            // The low half of the argument, where every flag of these calls lies.
            program[length++] = (struct sock_filter)BPF_STMT(
                BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[index]));
            program[length++] =
                (struct sock_filter)BPF_STMT(BPF_ALU | BPF_AND | BPF_K, (__u32)bits);
            program[length++] =
                (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (__u32)bits, 0, 1);
        }
        program[length++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, answer);
    }
    program[length++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    if (arg + 1 >= argc) return fprintf(stderr, "usage: refuse RULE... -- PROGRAM...\n"), 2;

    const struct sock_fprog filter = {.len = (unsigned short)length, .filter = program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        return perror("refuse"), 1;
    }
    execvp(argv[arg + 1], argv + arg + 1);
    perror(argv[arg + 1]);
    return 127;
}
