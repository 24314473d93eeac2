/* Serves /dev/urandom from the file that the environment variable
 * URANDOM_SHIM_FILE names, so a test controls the bytes the modules seed
 * their engines from. Loaded with LD_PRELOAD (after any sanitizer runtime).
 *
 * Every open of "/dev/urandom" through open, open64, openat, openat64, fopen
 * or fopen64 opens that file instead, afresh each time, so a test may rewrite
 * it between draws. libstdc++'s std::random_device("/dev/urandom") uses open
 * and read; the other entry points are covered for C++ libraries that open
 * the device differently. Other paths, and everything while the variable is
 * unset or empty, pass through unchanged. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static const char *served(const char *path) {
    if (path != NULL && strcmp(path, "/dev/urandom") == 0) {
        const char *file = getenv("URANDOM_SHIM_FILE");
        if (file != NULL && file[0] != '\0') {
            return file;
        }
    }
    return path;
}

/* The next definition of `name` after this library: the C library's. */
static void *next(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (found == NULL) {
        fprintf(stderr, "urandom_shim: no next definition of %s\n", name);
        abort();
    }
    return found;
}

static int needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

#define OPEN_WRAPPER(name)                                                   \
    int name(const char *path, int flags, ...) {                             \
        mode_t mode = 0;                                                     \
        if (needs_mode(flags)) {                                             \
            va_list args;                                                    \
            va_start(args, flags);                                           \
            mode = va_arg(args, mode_t);                                     \
            va_end(args);                                                    \
        }                                                                    \
        int (*real)(const char *, int, ...) = next(#name);                   \
        return real(served(path), flags, mode);                              \
    }

#define OPENAT_WRAPPER(name)                                                 \
    int name(int dir, const char *path, int flags, ...) {                    \
        mode_t mode = 0;                                                     \
        if (needs_mode(flags)) {                                             \
            va_list args;                                                    \
            va_start(args, flags);                                           \
            mode = va_arg(args, mode_t);                                     \
            va_end(args);                                                    \
        }                                                                    \
        int (*real)(int, const char *, int, ...) = next(#name);              \
        return real(dir, served(path), flags, mode);                         \
    }

#define FOPEN_WRAPPER(name)                                                  \
    FILE *name(const char *path, const char *how) {                          \
        FILE *(*real)(const char *, const char *) = next(#name);             \
        return real(served(path), how);                                      \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)
