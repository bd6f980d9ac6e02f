// The platform layer on Linux. The helper ships inside a macOS application
// bundle; here the same bundle layout is used (Contents/Info.plist,
// Contents/MacOS/<executable>), the application-support directory is the XDG
// data directory, and the application's preferences are a property list
// named after its identifier in the XDG configuration directory.
#include "platform.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <plist/plist.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The user's home directory: $HOME, else the password database's entry for
// our effective user. Effective, as on macOS: the application we look for
// must run as that user (peerIsSameUser compares the peer's effective user,
// which is all SO_PEERCRED reports), so its socket lies in that user's home.
// The real user differs only in a set-user-id run, whose socket there would
// belong to someone the peer check then refuses.
std::optional<std::string> homeDirectory()
{
    const char* home = getenv("HOME");
    if (home && *home) return std::string(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

// $<variable> when it is an absolute path, else <home>/<fallback>.
std::optional<std::string> xdgDirectory(const char* variable, const char* fallback)
{
    const char* value = getenv(variable);
    if (value && value[0] == '/') return std::string(value);
    auto home = homeDirectory();
    if (!home) return std::nullopt;
    return *home + "/" + fallback;
}

// The whole of a regular file of up to `limit` bytes; absent when it cannot
// be read, is larger, or is anything but a regular file: a FIFO or a device
// there would block us, or feed us without end. Opened without blocking, as
// opening a FIFO waits for a writer.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat status{};
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && uint64_t(status.st_size) <= limit;
    std::string content;
    char buffer[8192];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A file that grows while we read it is held to the limit too.
        if (n < 0 || content.size() + size_t(n) > limit) ok = false;
        if (n <= 0 || !ok) break;
        content.append(buffer, size_t(n));
    }
    close(fd);
    if (!ok) return std::nullopt;
    return content;
}

// Parses an XML or binary property list file; null when it cannot.
plist_t readPlist(const std::string& path)
{
    auto content = readSmallFile(path, 1 << 20);
    if (!content || content->empty()) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(content->data(), uint32_t(content->size()), &root);
    return root;
}

// Tells the launching side, through its report pipe, that the application
// could not be started, and ends this child. Async-signal-safe.
[[noreturn]] void failLaunch(int report)
{
    int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
}

// A name that stays one path component when joined to a directory.
bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::optional<std::string> applicationSupportDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> runningExecutablePath()
{
    std::string path(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return std::nullopt;
        if (size_t(n) < path.size()) {
            path.resize(size_t(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> bundleInfoString(const std::string& bundle, const char* key)
{
    plist_t root = readPlist(bundle + "/Contents/Info.plist");
    if (!root) return std::nullopt;
    std::optional<std::string> result;
    plist_t item = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, key) : nullptr;
    if (item && plist_get_node_type(item) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(item, &text);
        if (text) result = std::string(text);
        free(text);
    }
    plist_free(root);
    return result;
}

bool preferenceIsTrue(const std::string& identifier, const char* key)
{
    // The identifier names a file in the preferences directory, so it must
    // not be able to point anywhere else.
    auto directory = xdgDirectory("XDG_CONFIG_HOME", ".config");
    if (!directory || !isPlainName(identifier)) return false;
    plist_t root = readPlist(*directory + "/" + identifier + ".plist");
    if (!root) return false;
    bool on = false;
    plist_t item = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, key) : nullptr;
    if (item && plist_get_node_type(item) == PLIST_BOOLEAN) {
        uint8_t value = 0;
        plist_get_bool_val(item, &value);
        on = value != 0;
    }
    plist_free(root);
    return on;
}

bool launchApplication(const std::string& bundle, const char* argument, int waitMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto name = bundleInfoString(bundle, "CFBundleExecutable");
    if (!name || !isPlainName(*name)) return false;
    std::string program = bundle + "/Contents/MacOS/" + *name;
    char* argv[] = {program.data(), const_cast<char*>(argument), nullptr};

    // Everything the children need is prepared here: after fork in a threaded
    // process only async-signal-safe calls are allowed.
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return false;
    // The application's side writes its errno here when it cannot become the
    // application; a successful exec closes it without a byte.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(devNull);
        return false;
    }
    pid_t launcher = fork();
    if (launcher == 0) {
        // The launching step: a new session, then a grandchild that becomes
        // the application, so it is never our child and outlives us. Its
        // standard streams are /dev/null so it cannot write into the MCP
        // stream, and it inherits none of our descriptors.
        if (setsid() < 0) _exit(1);
        pid_t app = fork();
        if (app != 0) _exit(app < 0 ? 1 : 0);
        // dup2 of a descriptor onto itself leaves it close-on-exec, so where
        // /dev/null already has the number, the flag is cleared instead.
        for (int fd = 0; fd <= 2; fd++)
            if (devNull == fd ? fcntl(fd, F_SETFD, 0) != 0 : dup2(devNull, fd) < 0) failLaunch(report[1]);
        // We ignore SIGPIPE; the application must start with the default.
        signal(SIGPIPE, SIG_DFL);
        // Descriptors an assistant let us inherit are not the application's.
        close_range(3, unsigned(report[1]) - 1, 0);
        close_range(unsigned(report[1]) + 1, ~0U, 0);
        execv(program.c_str(), argv);
        failLaunch(report[1]);
    }
    close(report[1]);
    close(devNull);
    int status = 0;
    pid_t waited = launcher;
    if (launcher > 0) {
        while ((waited = waitpid(launcher, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    bool launched = launcher > 0 && waited == launcher && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The end of the report without a byte is the exec; a slow one is still a launch.
    for (bool waiting = launched; waiting;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{report[0], POLLIN, 0};
        int polled = poll(&ready, 1, int(std::max<int64_t>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        int error = 0;
        ssize_t n = read(report[0], &error, sizeof error);
        if (n < 0 && errno == EINTR) continue;
        launched = n == 0;
        waiting = false;
    }
    close(report[0]);
    return launched;
}

bool peerIsSameUser(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

bool randomBytes(void* into, size_t size) { return getentropy(into, size) == 0; }

void returnLargeBlocksToSystem()
{
    // A fixed threshold turns the raising off. Blocks from 256 KiB on are
    // mapped on their own: the helper makes few of them, and they grow in
    // place (mremap) instead of being copied.
    (void)mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

timespec modificationTime(const struct stat& status) { return status.st_mtim; }

const short pollReadHangUp = POLLRDHUP;
