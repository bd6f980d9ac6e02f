// The plainest bridge there is, for scripts/bench.sh to hold the helper
// against: one thread copies standard input to Pelno's socket, the other the
// socket to standard output, 64 KiB at a time, with no idea of lines, ids or
// JSON. socat and nc add their own option parsing, select loops and buffer
// sizes; this is what the kernel's copies alone cost, so the gap between it
// and the helper is what reading the messages costs.
//   relay SOCKET
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Copies until `from` ends or `to` fails; whether the copy reached the end.
static bool copy(int from, int to)
{
    static thread_local char buffer[64 << 10];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t m = write(to, buffer + done, size_t(n - done));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return false;
            done += m;
        }
    }
}

int main(int argc, char** argv)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (argc != 2 || strlen(argv[1]) >= sizeof address.sun_path) {
        fprintf(stderr, "usage: relay SOCKET\n");
        return 2;
    }
    strcpy(address.sun_path, argv[1]);
    signal(SIGPIPE, SIG_IGN);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("relay");
        return 1;
    }
    // End of input is passed on as a half-close, as socat does, so the
    // application closes its side and the copy back ends too.
    std::thread([sock] {
        copy(0, sock);
        shutdown(sock, SHUT_WR);
    }).detach();
    copy(sock, 1);
    _exit(0);
}
