/* Preloaded into a README example (LD_PRELOAD), a loaded host in small: the
 * first time poll() finds a terminal readable, its caller (the library's
 * reader thread) goes on 300 ms later, and the second write to a terminal (the
 * host's first command after the library's identity request) goes out 100 ms
 * late. The instrument's identity reply then waits unread in the tty while
 * the host goes on, and a host that starts sampling before the library has
 * taken the reply loses it to the start's input flush. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdatomic.h>
#include <time.h>
#include <unistd.h>

static void pause_ms(long ms) {
    nanosleep(&(struct timespec){.tv_sec = ms / 1000, .tv_nsec = ms % 1000 * 1000000}, NULL);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
    static atomic_flag delayed = ATOMIC_FLAG_INIT;
    int (*real)(struct pollfd *, nfds_t, int) =
        (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    const int ready = real(fds, n, timeout);
    for (nfds_t i = 0; ready > 0 && i < n; ++i)
        if ((fds[i].revents & POLLIN) && isatty(fds[i].fd) && !atomic_flag_test_and_set(&delayed))
            pause_ms(300);
    return ready;
}

ssize_t write(int fd, const void *buf, size_t count) {
    static atomic_int writes;
    ssize_t (*real)(int, const void *, size_t) =
        (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (isatty(fd) && atomic_fetch_add(&writes, 1) == 1) pause_ms(100);
    return real(fd, buf, count);
}
