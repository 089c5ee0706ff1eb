// Slipped in before the C library, this takes from a program what an older kernel or a container's
// filter withholds: the id of the mount that a path reaches.
//
// STATX_SHIM=hide    statx(2) works, but says nothing of the mount, as before Linux 5.8
// STATX_SHIM=ENOSYS  statx(2) fails with that error, or with EPERM, as a filter may have it
// FDINFO_SHIM=ENOENT nothing under /proc/self/fdinfo can be opened
#define _GNU_SOURCE
// Both names of open are defined here, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static int error_named(const char *name) {
    if (name == NULL) return 0;
    if (strcmp(name, "ENOSYS") == 0) return ENOSYS;
    if (strcmp(name, "EPERM") == 0) return EPERM;
    if (strcmp(name, "ENOENT") == 0) return ENOENT;
    return 0;
}

int statx(int dir, const char *path, int flags, unsigned int mask, struct statx *status) {
    const char *shim = getenv("STATX_SHIM");
    const int error = error_named(shim);
    if (error != 0) {
        errno = error;
        return -1;
    }
    const int answer = ((int (*)(int, const char *, int, unsigned int, struct statx *))next(
        "statx"))(dir, path, flags, mask, status);
    if (answer == 0 && shim != NULL && strcmp(shim, "hide") == 0) status->stx_mask &= ~STATX_MNT_ID;
    return answer;
}

static int refused(const char *path) {
    const int error = error_named(getenv("FDINFO_SHIM"));
    if (error == 0 || strncmp(path, "/proc/self/fdinfo/", strlen("/proc/self/fdinfo/")) != 0) {
        return 0;
    }
    errno = error;
    return 1;
}

int open(const char *path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int needs_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = needs_mode ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    if (refused(path)) return -1;
    // The name that takes a file of any size, for callers of either.
    return ((int (*)(const char *, int, mode_t))next("open64"))(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));
