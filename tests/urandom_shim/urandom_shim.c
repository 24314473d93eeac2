/* Serves /dev/urandom from the file that the environment variable
 * URANDOM_SHIM_FILE names, so a test controls the bytes the modules key
 * their engines from. Loaded with LD_PRELOAD (after any sanitizer runtime).
 *
 * With URANDOM_SHIM_QUEUE naming a directory instead, each open serves the
 * first file of the directory in name order and removes it, so successive
 * opens, also in different processes (a parent and its forked child), get
 * different bytes; an open with the directory empty fails with ENOENT.
 *
 * Every open of "/dev/urandom" through open, open64, openat, openat64, fopen
 * or fopen64 opens that file instead, afresh each time, so a test may rewrite
 * it between draws. libstdc++'s std::random_device("/dev/urandom") uses open
 * and read; the other entry points are covered for C++ libraries that open
 * the device differently. Other paths, and everything while the variable is
 * unset or empty, pass through unchanged. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* The queue's next file, written to `out` (4096 bytes), or a path that
 * does not exist when the queue is empty. */
static const char *next_in_queue(const char *queue, char *out) {
    char first[256] = "";
    DIR *dir = opendir(queue);
    if (dir != NULL) {
        struct dirent *entry;
        while ((entry = readdir(dir)) != NULL) {
            if (entry->d_name[0] != '.' &&
                (first[0] == '\0' || strcmp(entry->d_name, first) < 0)) {
                snprintf(first, sizeof first, "%s", entry->d_name);
            }
        }
        closedir(dir);
    }
    snprintf(out, 4096, "%s/%s", queue, first[0] != '\0' ? first : ".empty-queue");
    return out;
}

/* Removes a file served from the queue once it is open. */
static void consume(const char *path, const char *original, int opened) {
    if (opened && path != original && getenv("URANDOM_SHIM_QUEUE") != NULL) {
        unlink(path);
    }
}

static __thread char queue_path[4096];

static const char *served(const char *path) {
    if (path != NULL && strcmp(path, "/dev/urandom") == 0) {
        const char *queue = getenv("URANDOM_SHIM_QUEUE");
        if (queue != NULL && queue[0] != '\0') {
            return next_in_queue(queue, queue_path);
        }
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
        const char *file = served(path);                                     \
        int fd = real(file, flags, mode);                                    \
        consume(file, path, fd >= 0);                                        \
        return fd;                                                           \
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
        const char *file = served(path);                                     \
        int fd = real(dir, file, flags, mode);                               \
        consume(file, path, fd >= 0);                                        \
        return fd;                                                           \
    }

#define FOPEN_WRAPPER(name)                                                  \
    FILE *name(const char *path, const char *how) {                          \
        FILE *(*real)(const char *, const char *) = next(#name);             \
        const char *file = served(path);                                     \
        FILE *stream = real(file, how);                                      \
        consume(file, path, stream != NULL);                                 \
        return stream;                                                       \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)
