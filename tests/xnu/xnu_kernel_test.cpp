// Checks of the macOS kernel interposer (xnu_kernel.c), built only into the
// interposed run: that it is loaded into the helper under test and at work
// there, and that its calls answer as XNU does. The test process is not
// interposed: it opens the library locally and calls its functions by name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"

namespace {

// The library's own definitions, opened locally so they replace nothing here.
struct Interposer {
    void* library = dlopen(PELNO_XNU_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    int (*poll)(pollfd*, nfds_t, int) = library ? reinterpret_cast<decltype(poll)>(dlsym(library, "poll")) : nullptr;
    int (*shutdown)(int, int) = library ? reinterpret_cast<decltype(shutdown)>(dlsym(library, "shutdown")) : nullptr;
    int (*socketpair)(int, int, int, int[2]) =
        library ? reinterpret_cast<decltype(socketpair)>(dlsym(library, "socketpair")) : nullptr;
};

// What the helper has mapped, from /proc.
std::string mapsOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The library is mapped in `pid`, and it acted on the process's standard
// output, a socket there: 8 KiB of send buffer (Linux's default is some
// hundreds of KiB).
void expectActive(pid_t pid)
{
    char library[PATH_MAX];
    ASSERT_NE(realpath(PELNO_XNU_LIBRARY, library), nullptr) << strerror(errno);
    EXPECT_NE(mapsOf(pid).find(library), std::string::npos) << library << " not in\n" << mapsOf(pid);
    int process = int(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(process, 0) << strerror(errno);
    int output = int(syscall(SYS_pidfd_getfd, process, 1, 0));
    close(process);
    ASSERT_GE(output, 0) << strerror(errno);
    int size = 0;
    socklen_t length = sizeof size;
    EXPECT_EQ(getsockopt(output, SOL_SOCKET, SO_SNDBUF, &size, &length), 0) << strerror(errno);
    EXPECT_EQ(size, 8192);
    close(output);
}

// The helper of this run has the library loaded and at work, also after it
// re-executed an updated copy of itself (which the harness's environment
// does not name). A run that silently lost the library fails here.
TEST(XnuKernel, ActiveInTheHelperUnderTest)
{
    Sandbox sandbox;
    Helper helper(sandbox, Streams{StreamKind::socketPairs});
    for (int generation = 1; generation <= 2; generation++) {
        SCOPED_TRACE("generation " + std::to_string(generation));
        if (generation == 2) {
            // An update: a new file renamed over the old one; the next line re-executes it.
            std::string next = sandbox.helperPath + ".next";
            std::filesystem::copy_file(PELNO_BINARY, next);
            std::ofstream(next, std::ios::app | std::ios::binary) << "generation 2";
            std::filesystem::permissions(next, std::filesystem::perms(0755));
            std::filesystem::rename(next, sandbox.helperPath);
        }
        std::string id = std::to_string(generation);
        ASSERT_TRUE(helper.sendLine(requestLine(id, "ping")));
        ASSERT_EQ(idOf(helper.readLine().value_or("<none>")), id);  // started: its libraries are loaded
        std::error_code error;
        ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(helper.pid) + "/exe", error).string(),
                  sandbox.helperPath);  // the running image is the current file
        expectActive(helper.pid);
    }
}

// The helper waits only through calls the interposer answers: an import
// of another waiting call (a fortified poll, ppoll, select, epoll) would
// pass it by and leave the run on Linux's answers without a word.
TEST(XnuKernel, CoversEveryWaitTheHelperImports)
{
    std::string command = std::string("nm -D --undefined-only '") + PELNO_BINARY + "'";
    FILE* listing = popen(command.c_str(), "r");
    ASSERT_NE(listing, nullptr) << strerror(errno);
    std::set<std::string> imports;
    char line[1024];
    while (fgets(line, sizeof line, listing)) {
        std::string text(line);
        std::string name = text.substr(text.find_last_of(' ') + 1);
        imports.insert(name.substr(0, name.find_first_of("@\n")));
    }
    ASSERT_EQ(pclose(listing), 0) << command;
    ASSERT_EQ(imports.count("poll"), 1u) << "the listing holds no poll: it was not read";
    for (const char* name : {"ppoll", "__poll_chk", "__ppoll_chk", "select", "pselect", "__fdelt_chk", "epoll_wait",
                             "epoll_pwait", "epoll_pwait2"})
        EXPECT_EQ(imports.count(name), 0u) << name << " is imported and not interposed";
}

// Two connected ends made by the interposer; closed by the destructor.
struct Pair {
    int ends[2] = {-1, -1};
    ~Pair()
    {
        for (int fd : ends)
            if (fd >= 0) close(fd);
    }
    void closeEnd(int i)
    {
        close(ends[i]);
        ends[i] = -1;
    }
};

TEST(XnuKernel, AnswersAsXnu)
{
    Interposer xnu;
    ASSERT_TRUE(xnu.poll && xnu.shutdown && xnu.socketpair) << dlerror();
    // Each case prepares a pair of sockets, then checks end 0 of it.
    struct Case {
        std::string name;
        std::function<void(Pair&)> prepare;
        std::function<void(Pair&)> check;
    };
    auto pollOnce = [&](int fd, short events) {
        pollfd entry{fd, events, 0};
        int ready = xnu.poll(&entry, 1, 0);
        EXPECT_GE(ready, 0) << strerror(errno);
        EXPECT_EQ(ready, entry.revents ? 1 : 0);
        return entry.revents;
    };
    auto shutdownError = [&](int fd, int how) { return xnu.shutdown(fd, how) == 0 ? 0 : errno; };
    const std::vector<Case> cases = {
        {"8 KiB buffers", [](Pair&) {},
         [](Pair& p) {
             for (int option : {SO_SNDBUF, SO_RCVBUF}) {
                 int size = 0;
                 socklen_t length = sizeof size;
                 EXPECT_EQ(getsockopt(p.ends[0], SOL_SOCKET, option, &size, &length), 0);
                 EXPECT_EQ(size, 8192) << option;
             }
         }},
        {"no events asked after the peer closed: nothing", [](Pair& p) { p.closeEnd(1); },
         [&](Pair& p) { EXPECT_EQ(pollOnce(p.ends[0], 0), 0); }},
        {"peer shut its writing side: input and POLLHUP, no POLLRDHUP",
         [](Pair& p) { ASSERT_EQ(shutdown(p.ends[1], SHUT_WR), 0); },
         [&](Pair& p) {
             EXPECT_EQ(pollOnce(p.ends[0], POLLIN | POLLRDHUP), POLLIN | POLLHUP);
             EXPECT_EQ(pollOnce(p.ends[0], POLLOUT), POLLOUT);
         }},
        {"own sending side shut: POLLHUP instead of POLLOUT",
         [](Pair& p) { ASSERT_EQ(shutdown(p.ends[0], SHUT_WR), 0); },
         [&](Pair& p) {
             EXPECT_EQ(pollOnce(p.ends[0], POLLOUT), POLLHUP);
             EXPECT_EQ(pollOnce(p.ends[0], POLLIN), 0);
         }},
        {"sending side shut while full: POLLHUP at once (Linux reports nothing)",
         [](Pair& p) {
             std::string bytes(65536, 'x');
             while (send(p.ends[0], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
             }
             ASSERT_EQ(errno, EAGAIN);
             ASSERT_EQ(shutdown(p.ends[0], SHUT_WR), 0);
         },
         [&](Pair& p) { EXPECT_EQ(pollOnce(p.ends[0], POLLOUT), POLLHUP); }},
        {"open both ways: shutdown works", [](Pair&) {},
         [&](Pair& p) { EXPECT_EQ(shutdownError(p.ends[0], SHUT_RDWR), 0); }},
        {"peer closed: ENOTCONN for either side", [](Pair& p) { p.closeEnd(1); },
         [&](Pair& p) {
             EXPECT_EQ(shutdownError(p.ends[0], SHUT_WR), ENOTCONN);
             EXPECT_EQ(shutdownError(p.ends[0], SHUT_RDWR), ENOTCONN);
         }},
        {"peer shut its writing side: SHUT_RDWR fails and leaves the sending side open",
         [](Pair& p) { ASSERT_EQ(shutdown(p.ends[1], SHUT_WR), 0); },
         [&](Pair& p) {
             EXPECT_EQ(shutdownError(p.ends[0], SHUT_RDWR), ENOTCONN);
             ASSERT_EQ(send(p.ends[0], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), 1) << strerror(errno);
             char byte = 0;
             EXPECT_EQ(recv(p.ends[1], &byte, 1, MSG_DONTWAIT), 1);
             EXPECT_EQ(shutdownError(p.ends[0], SHUT_WR), 0);
         }},
        {"sending side shut twice: ENOTCONN the second time",
         [](Pair& p) { ASSERT_EQ(shutdown(p.ends[0], SHUT_WR), 0); },
         [&](Pair& p) { EXPECT_EQ(shutdownError(p.ends[0], SHUT_WR), ENOTCONN); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Pair pair;
        ASSERT_EQ(xnu.socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.ends), 0) << strerror(errno);
        test.prepare(pair);
        test.check(pair);
    }
    // A pipe whose writer closed: Linux reports POLLHUP even to no events.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[1]);
    pollfd entries[2] = {{ends[0], 0, 0}, {-1, POLLIN, 0}};
    EXPECT_EQ(xnu.poll(entries, 2, 50), 0);
    EXPECT_EQ(entries[0].revents, 0);
    close(ends[0]);
}

}  // namespace
