/*
 * The macOS kernel's (XNU's) behaviour where the helper can notice it, for
 * the second run of the process tests on Linux. Linked into PelnoMCP-xnu
 * (never into the tests themselves), it interposes the few calls whose
 * results differ between the kernels and forwards each to the C library's
 * own through dlsym(RTLD_NEXT):
 *
 * - AF_UNIX stream sockets hold 8 KiB (net.local.stream.sendspace and
 *   recvspace on macOS), where Linux's hold some hundreds of KiB; so do the
 *   helper's inherited standard streams when they are such sockets.
 * - shutdown fails with ENOTCONN, and leaves the socket alone, for a socket
 *   never connected or a side that is already shut (the peer closed, or
 *   shut its writing side, which shuts our reading side); SHUT_RDWR checks
 *   the reading side first.
 * - poll registers nothing for an entry asking for no events, so it never
 *   reports one (Linux reports POLLHUP and POLLERR anyway). A socket whose
 *   reading side reached its end reports POLLHUP with whatever input was
 *   asked; one whose sending side is shut reports POLLHUP instead of
 *   POLLOUT. XNU has no POLLRDHUP.
 * - With PELNO_XNU_POLLNVAL_CHR=1 in the environment at load time, poll
 *   answers POLLNVAL at once for character devices, as macOS does for
 *   devices without kqueue support.
 *
 * What it leaves to Linux is listed in README.md ("The macOS check").
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Linux doubles what it is given for its bookkeeping and counts that
 * against the bytes queued: 4096 holds about 8 KiB of data, and
 * getsockopt reports 8192, as on macOS. */
static const int bufferSetting = 4096;

static int (*realPoll)(struct pollfd*, nfds_t, int);
static int (*realShutdown)(int, int);
static int (*realSocket)(int, int, int);
static int (*realSocketpair)(int, int, int, int[2]);
static int (*realAccept)(int, struct sockaddr*, socklen_t*);
static int (*realAccept4)(int, struct sockaddr*, socklen_t*, int);
static int nvalForCharDevices;

/* The C library's definition of `name`; ends the process when there is none,
 * since a helper half interposed would test nothing. */
static void* next(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        fprintf(stderr, "xnu_kernel: no %s to forward to\n", name);
        abort();
    }
    return found;
}

/* Says on stderr that the simulation could not be set up: every process test
 * fails on any output there. */
static void complain(const char* what, int fd)
{
    fprintf(stderr, "xnu_kernel: %s on descriptor %d: %s\n", what, fd, strerror(errno));
}

/* True when `fd` is an AF_UNIX stream socket. */
static int isUnixStream(int fd)
{
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return 0;
    size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

/* Gives an AF_UNIX stream socket macOS's buffers; leaves anything else alone. */
static void shrinkBuffers(int fd)
{
    if (fd < 0 || !isUnixStream(fd)) return;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSetting, sizeof bufferSetting) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSetting, sizeof bufferSetting) != 0)
        complain("cannot set the buffer sizes", fd);
}

/* True when the socket's reading side is shut (the peer shut its writing
 * side or closed); Linux says so only through POLLRDHUP. */
static int receiveIsShut(int fd)
{
    struct pollfd entry = {fd, POLLRDHUP, 0};
    return realPoll(&entry, 1, 0) == 1 && (entry.revents & POLLRDHUP);
}

/* The state of the socket's sending side: 0 while open, EPIPE once shut (by
 * us, or by the peer's close or SHUT_RD), ENOTCONN when never connected. A
 * send of no bytes tells them apart and sends nothing. */
static int sendState(int fd)
{
    if (send(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL) == 0) return 0;
    return errno == EPIPE || errno == ENOTCONN ? errno : 0;
}

/* Resolves the forwarded calls and gives the inherited standard streams
 * macOS's buffers: a Mac's assistant makes its socket pairs there, where
 * they hold 8 KiB. On Linux a stream holds what its writer's send buffer
 * allows, so this bounds what the helper's stdout holds; what its stdin
 * holds is up to the assistant's end, which belongs to the test. */
__attribute__((constructor)) static void setUp(void)
{
    realPoll = next("poll");
    realShutdown = next("shutdown");
    realSocket = next("socket");
    realSocketpair = next("socketpair");
    realAccept = next("accept");
    realAccept4 = next("accept4");
    const char* nval = getenv("PELNO_XNU_POLLNVAL_CHR");
    nvalForCharDevices = nval && strcmp(nval, "1") == 0;
    int saved = errno;
    for (int fd = 0; fd <= 1; fd++) shrinkBuffers(fd);
    errno = saved;
}

/* The C library's socket(), with macOS's buffers for an AF_UNIX stream. */
int socket(int domain, int type, int protocol)
{
    int fd = realSocket(domain, type, protocol);
    if (fd >= 0 && domain == AF_UNIX) shrinkBuffers(fd);
    return fd;
}

/* The C library's socketpair(), with macOS's buffers for AF_UNIX streams. */
int socketpair(int domain, int type, int protocol, int ends[2])
{
    int result = realSocketpair(domain, type, protocol, ends);
    if (result == 0 && domain == AF_UNIX) {
        shrinkBuffers(ends[0]);
        shrinkBuffers(ends[1]);
    }
    return result;
}

/* The C library's accept(), with macOS's buffers for an AF_UNIX stream. */
int accept(int listener, struct sockaddr* address, socklen_t* size)
{
    int fd = realAccept(listener, address, size);
    if (fd >= 0) shrinkBuffers(fd);
    return fd;
}

/* The C library's accept4(), with macOS's buffers for an AF_UNIX stream. */
int accept4(int listener, struct sockaddr* address, socklen_t* size, int flags)
{
    int fd = realAccept4(listener, address, size, flags);
    if (fd >= 0) shrinkBuffers(fd);
    return fd;
}

/* XNU's soshutdown: a socket never connected, or a side already shut, fails
 * the call with ENOTCONN; with SHUT_RDWR the reading side is checked (and
 * shut) before the sending one. */
int shutdown(int fd, int how)
{
    if ((how != SHUT_RD && how != SHUT_WR && how != SHUT_RDWR) || !isUnixStream(fd)) return realShutdown(fd, how);
    int state = sendState(fd);
    int receiveShut = receiveIsShut(fd), sendShut = state == EPIPE;
    if (state == ENOTCONN || (how != SHUT_WR && receiveShut)) {
        errno = ENOTCONN;
        return -1;
    }
    if (how == SHUT_RDWR && sendShut) {
        if (realShutdown(fd, SHUT_RD) != 0) return -1;
        errno = ENOTCONN;
        return -1;
    }
    if (how == SHUT_WR && sendShut) {
        errno = ENOTCONN;
        return -1;
    }
    return realShutdown(fd, how);
}

enum { inputEvents = POLLIN | POLLRDNORM | POLLPRI | POLLRDBAND | POLLHUP, outputEvents = POLLOUT | POLLWRNORM | POLLWRBAND };

/* What poll must do with one entry. */
enum kind {
    ignored,      /* no descriptor or no events: XNU registers nothing */
    invalid,      /* a character device in POLLNVAL mode: reported at once */
    unixStream,   /* answered from the socket's state */
    sendShut,     /* the same, its sending side shut: POLLHUP at once for output */
    other,        /* Linux's answer stands */
};

/* The kind of entry `entry` is. */
static enum kind kindOf(const struct pollfd* entry)
{
    short events = entry->events & ~POLLRDHUP;
    if (entry->fd < 0 || events == 0) return ignored;
    struct stat status;
    if (fstat(entry->fd, &status) != 0) return other; /* the real poll answers POLLNVAL */
    if (S_ISCHR(status.st_mode)) return nvalForCharDevices ? invalid : other;
    if (!S_ISSOCK(status.st_mode) || !isUnixStream(entry->fd)) return other;
    return (events & outputEvents) && sendState(entry->fd) == EPIPE ? sendShut : unixStream;
}

/* What XNU reports for an AF_UNIX stream socket that asked for `events`,
 * from what Linux reported (`reported`, POLLRDHUP asked along with any
 * input): its read filter's end (EV_EOF) is POLLHUP with the input asked, its
 * write filter's end POLLHUP without POLLOUT. */
static short socketEvents(enum kind kind, short events, short reported)
{
    short result = 0;
    if (events & inputEvents) {
        if (reported & POLLRDHUP)
            result |= POLLHUP | (events & (POLLIN | POLLRDNORM | POLLPRI | POLLRDBAND));
        else
            result |= reported & (POLLIN | POLLRDNORM | POLLPRI | POLLRDBAND);
    }
    if (events & outputEvents) result |= kind == sendShut ? POLLHUP : reported & outputEvents;
    /* Nothing XNU would say, yet Linux woke us: keep its hang-up or error
     * rather than report nothing for an entry that is ready. */
    if (result == 0) result = reported & (POLLHUP | POLLERR);
    return result;
}

/* XNU's poll: an entry registers a read filter for input events and a write
 * filter for output events; one asking for neither registers nothing and is
 * never reported, and one whose filter ended or failed is reported at once. */
int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    struct pollfd small[16];
    enum kind smallKinds[16];
    struct pollfd* real = small;
    enum kind* kinds = smallKinds;
    if (count > 16) {
        real = malloc(count * sizeof *real);
        kinds = malloc(count * sizeof *kinds);
        if (!real || !kinds) {
            free(real);
            free(kinds);
            errno = ENOMEM;
            return -1;
        }
    }
    int saved = errno, immediate = 0;
    for (nfds_t i = 0; i < count; i++) {
        short events = fds[i].events & ~POLLRDHUP;
        kinds[i] = kindOf(&fds[i]);
        real[i].fd = kinds[i] == ignored || kinds[i] == invalid ? -1 : fds[i].fd;
        int socket = kinds[i] == unixStream || kinds[i] == sendShut;
        real[i].events = events | (socket && (events & inputEvents) ? POLLRDHUP : 0);
        real[i].revents = 0;
        immediate += kinds[i] == invalid || kinds[i] == sendShut;
    }
    errno = saved;
    int result = realPoll(real, count, immediate ? 0 : timeout);
    if (result >= 0) {
        result = 0;
        for (nfds_t i = 0; i < count; i++) {
            short events = fds[i].events & ~POLLRDHUP;
            if (kinds[i] == invalid)
                fds[i].revents = POLLNVAL;
            else if (kinds[i] == unixStream || kinds[i] == sendShut)
                fds[i].revents = socketEvents(kinds[i], events, real[i].revents);
            else
                fds[i].revents = real[i].revents & ~POLLRDHUP;
            result += fds[i].revents != 0;
        }
    }
    if (real != small) {
        saved = errno;
        free(real);
        free(kinds);
        errno = saved;
    }
    return result;
}
