// The platform layer on macOS, where the helper ships: inside Pelno.app at
// Contents/MacOS/PelnoMCP. The facilities are the system's own: the user's
// Library/Application Support, the bundle's Info.plist and the application's
// preferences through CoreFoundation, and the launch through /usr/bin/open.
#include "platform.h"

#include <CoreFoundation/CoreFoundation.h>
#include <cerrno>
#include <chrono>
#include <crt_externs.h>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>  // getentropy
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The home directory of the user we run as, from the password database (as
// the system finds the user's domain), else $HOME; only an absolute path counts.
std::optional<std::string> homeDirectory()
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 4096);
    for (;;) {
        passwd entry;
        passwd* found = nullptr;
        int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == EINTR) continue;
        if (error == ERANGE && buffer.size() < (1 << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && found && found->pw_dir && found->pw_dir[0] == '/') return std::string(found->pw_dir);
        break;
    }
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home);
    return std::nullopt;
}

// A CoreFoundation string of UTF-8 `text`; null when it cannot be made.
CFStringRef makeString(const char* text)
{
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// The UTF-8 bytes of `string`; absent when it cannot be converted whole.
std::optional<std::string> utf8Bytes(CFStringRef string)
{
    CFRange all = {0, CFStringGetLength(string)};
    CFIndex size = 0;
    if (CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &size) != all.length)
        return std::nullopt;
    std::string bytes(size_t(size), '\0');
    CFIndex used = 0;
    if (CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(bytes.data()), size,
                         &used) != all.length ||
        used != size)
        return std::nullopt;
    return bytes;
}

// A name made only of the characters a bundle identifier may hold (letters,
// digits, hyphen, period). The identifier names the preference domain, and
// CFPreferences, like defaults(1), also takes a path there: an identifier
// with a slash could make it read some other property-list file.
bool isBundleIdentifier(const std::string& name)
{
    if (name.empty() || name[0] == '.') return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.';
        if (!allowed) return false;
    }
    return name.find("..") == std::string::npos;
}

}  // namespace

// The user's Library/Application Support, in the home directory found as above.
std::optional<std::string> applicationSupportDirectory()
{
    auto home = homeDirectory();
    if (!home) return std::nullopt;
    return *home + "/Library/Application Support";
}

// The path the loader started us from (links may remain; start-up resolves them).
std::optional<std::string> runningExecutablePath()
{
    // The first call, with no room, only reports the size needed.
    uint32_t size = 0;
    char none = '\0';
    if (_NSGetExecutablePath(&none, &size) == 0 || size == 0) return std::nullopt;
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
    return std::string(path.c_str());
}

// A string of the bundle's Info.plist, read from disk on every call.
std::optional<std::string> bundleInfoString(const std::string& bundle, const char* key)
{
    // CFBundleCreate would hand back the instance CF caches for the URL, and
    // for the bundle we live in that is the main bundle, which is never
    // released: it would go on showing the Info.plist of before an update.
    // CFBundleCopyInfoDictionaryForURL reads the file afresh.
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(bundle.data()),
                                                           CFIndex(bundle.size()), true);
    if (!url) return std::nullopt;
    CFDictionaryRef info = CFBundleCopyInfoDictionaryForURL(url);
    CFRelease(url);
    if (!info) return std::nullopt;
    std::optional<std::string> result;
    if (CFStringRef name = makeString(key)) {
        CFTypeRef value = CFDictionaryGetValue(info, name);
        if (value && CFGetTypeID(value) == CFStringGetTypeID()) result = utf8Bytes(static_cast<CFStringRef>(value));
        CFRelease(name);
    }
    CFRelease(info);
    return result;
}

// True only for a CFBoolean true stored under `key` for the application `identifier`.
bool preferenceIsTrue(const std::string& identifier, const char* key)
{
    if (!isBundleIdentifier(identifier)) return false;
    CFStringRef application = makeString(identifier.c_str());
    if (!application) return false;
    CFStringRef name = makeString(key);
    bool on = false;
    // Synchronizing first drops whatever this process may hold cached, so
    // the value is the one the application stored last. When even that
    // fails, the value cannot be trusted to be current: it counts as off.
    // CFPreferencesGetAppBooleanValue is not used: it also takes "YES" and 1.
    if (name && CFPreferencesAppSynchronize(application)) {
        if (CFPropertyListRef value = CFPreferencesCopyAppValue(name, application)) {
            on = CFGetTypeID(value) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(value));
            CFRelease(value);
        }
    }
    if (name) CFRelease(name);
    CFRelease(application);
    return on;
}

// Runs "/usr/bin/open -g <bundle> --args <argument>" and waits for it to exit;
// true when it exited with status 0.
bool launchApplication(const std::string& bundle, const char* argument, int waitMs)
{
    // The opener hands the launch to the system, so the application is never
    // our child: no session or double fork is needed, only a wait for open.
    const char* program = "/usr/bin/open";
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-g"), const_cast<char*>(bundle.c_str()),
                    const_cast<char*>("--args"), const_cast<char*>(argument), nullptr};

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attributes);
        return false;
    }
    // Only the standard streams pass to the child, all on /dev/null, so
    // nothing can write into the MCP stream and none of our descriptors
    // (the socket, the wake pipe) leaks. Signals start at their defaults,
    // unmasked: we ignore SIGPIPE, and an ignored signal would be inherited.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    bool ready = posix_spawnattr_setflags(&attributes, short(POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSIGDEF |
                                                             POSIX_SPAWN_SETSIGMASK)) == 0 &&
                 posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
                 posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    pid_t child = -1;
    // Our environment goes along: the handover variables are gone from it by now.
    bool started = ready && posix_spawn(&child, program, &actions, &attributes, argv, *_NSGetEnviron()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!started) return false;
    // open returns once the application is on its way; one that takes longer
    // than our wait is still launching, and is left to finish (and to stay a
    // zombie until we exit, which costs nothing).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int status = 0;
        pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited < 0 && errno == EINTR) continue;
        if (waited < 0) return false;
        if (waited == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (std::chrono::steady_clock::now() >= deadline) return true;
        usleep(10000);
    }
}

// True when getpeereid reports our effective user at the other end.
bool peerIsSameUser(int fd)
{
    uid_t user = 0;
    gid_t group = 0;
    return getpeereid(fd, &user, &group) == 0 && user == geteuid();
}

bool randomBytes(void* into, size_t size) { return getentropy(into, size) == 0; }

void returnLargeBlocksToSystem()
{
    // macOS's allocator maps large blocks on their own and unmaps them when
    // freed, keeping only a small cache of them.
}

timespec modificationTime(const struct stat& status) { return status.st_mtimespec; }

const short pollReadHangUp = 0;
