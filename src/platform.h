// The few operating-system facilities that differ between the platforms the
// helper is built for: where things live, the application bundle's
// metadata, the application's preference, launching the application, and
// the system calls whose headers or fields differ. The only place for
// platform #ifs: each platform has its own file.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>

// The user's application-support directory; absent when none can be found.
std::optional<std::string> applicationSupportDirectory();

// The running executable's path as the system reports it; absent when it cannot.
std::optional<std::string> runningExecutablePath();

// A string value from the bundle's Info.plist; absent when unreadable or not a string.
std::optional<std::string> bundleInfoString(const std::string& bundle, const char* key);

// True only when the application `identifier` stores boolean true under `key`.
bool preferenceIsTrue(const std::string& identifier, const char* key);

// Starts the application in `bundle` in the background with `argument`,
// detached from us, and returns once the launching step has finished or
// `waitMs` milliseconds have passed; false when the launching step failed
// (could not be started, reported failure, or the application's executable
// could not be run), true when it succeeded or is still under way.
bool launchApplication(const std::string& bundle, const char* argument, int waitMs);

// True when the process at the other end of the connected socket runs as our user.
bool peerIsSameUser(int fd);

// Fills `into` with `size` (at most 256) random bytes from the system; false
// when it gives none.
bool randomBytes(void* into, size_t size);

// Start-up: makes the allocator give a large block (a buffer a burst of
// input or a long line made large) back to the system when it is freed,
// instead of keeping it in the heap for the life of the process. Linux's
// allocator otherwise raises the size it does so from after each such
// block; macOS's does so by itself.
void returnLargeBlocksToSystem();

// When the file `status` describes was last modified.
timespec modificationTime(const struct stat& status);

// What poll reports, besides POLLHUP, for a stream whose other end has shut
// its sending side: POLLRDHUP on Linux; 0 on macOS, whose poll reports
// POLLHUP itself.
extern const short pollReadHangUp;
