// Process-test harness: a throw-away bundle and home for the real helper,
// pipes to talk to it, and a socket on which the test plays the application.
// Every wait has a deadline, so a hang is a failure, never a stuck run.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct Sandbox {
    std::string root;        // temporary directory, removed by the destructor
    std::string home;        // HOME
    std::string dataHome;    // XDG_DATA_HOME: the socket lives in <dataHome>/Pelno/ai.sock
    std::string configHome;  // XDG_CONFIG_HOME: the application's preferences
    std::string bundle;      // <root>/Pelno.app
    std::string helperPath;  // <bundle>/Contents/MacOS/PelnoMCP (a copy of the built helper)
    std::string socketPath;
    std::string logPath;     // where the simulated application logs what it saw

    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Writes the application's preference file with `value` as the plist
    // value of "AIAssistants.enabled" (e.g. "<true/>"), or removes it.
    void setPreference(std::optional<std::string> value) const;
    // The environment the helper runs with.
    std::vector<std::string> environment() const;
    // Its PELNO_SIM_OPTIONS setting, for a simulated application the helper
    // launches: the sandbox's log and pid file, then `extra` (e.g. "--strict").
    std::string simOptions(const std::string& extra = "") const;
};

// What an assistant gives the helper as its standard streams: pipes (shells,
// Python, Go) or one connected socket pair per stream (Node-based clients).
enum class StreamKind { pipes, socketPairs };
const char* nameOf(StreamKind kind);

struct Streams {
    StreamKind kind = StreamKind::pipes;
    // The helper's stdin and stdout descriptions made non-blocking, as a
    // parent that shares them may leave them.
    bool nonBlocking = false;
    // The test keeps the helper's end of stdin open too (Helper::sharedIn),
    // as a parent may: whatever it reads there the helper does not get.
    bool shareInput = false;
    // A descriptor of the test's to give the helper as stdin instead (a
    // terminal, say); the test feeds it, so Helper::in stays closed.
    int input = -1;
    // Standard descriptors (0, 1, 2) the helper starts without, as a
    // careless parent may leave them closed.
    std::vector<int> closed = {};
    // Resource limits the helper starts under, as prlimit(1) options
    // (e.g. "--nofile=5"); prlimit then execs the helper in place.
    std::vector<std::string> limits = {};
};

// Whether these tests and the helper run under a sanitizer, whose memory
// layout does not fit in an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool underSanitizer = true;
#else
inline constexpr bool underSanitizer = false;
#endif

// The helper under test, with pipes or socket pairs to its standard streams.
struct Helper {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    int sharedIn = -1;    // the helper's own end of stdin, with Streams::shareInput
    int halfClosed = -1;  // our end of a stdin socket after closeInput
    std::string pending;  // stdout bytes read but not yet returned as lines
    StreamKind kind;

    Helper(const Sandbox& sandbox, std::vector<std::string> extraEnvironment = {},
           std::optional<std::string> program = std::nullopt, std::vector<std::string> arguments = {},
           Streams streams = {});
    Helper(const Sandbox& sandbox, Streams streams) : Helper(sandbox, {}, std::nullopt, {}, streams) {}
    ~Helper();  // kills the helper if it is still running
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Raw bytes to stdin; false when not all were taken before the deadline.
    bool send(const std::string& bytes, int timeoutMs = 30000);
    bool sendLine(const std::string& line) { return send(line + "\n"); }
    // Ends the helper's input as the assistant would: closes a pipe, or
    // half-closes a socket (shutdown for writing), as Node-based clients do.
    void closeInput();
    std::optional<std::string> readLine(int timeoutMs = 5000);  // a stdout line without its line feed
    std::vector<std::string> readLines(size_t count, int timeoutMs = 5000);
    bool quietFor(int ms);  // true when nothing arrives on stdout for `ms`
    // Waits until the helper has read every byte sent to its stdin (none
    // left in the pipe or the socket); false when some are left at the deadline.
    bool inputTaken(int timeoutMs = 10000);
    std::optional<int> waitExit(int timeoutMs = 5000);  // exit status; absent on timeout or a signal
    std::string stderrText();  // whatever the helper wrote to stderr so far
};

// One end of an application connection.
struct AppConnection {
    int fd = -1;
    std::string pending;
    explicit AppConnection(int fd) : fd(fd) {}
    ~AppConnection();
    AppConnection(AppConnection&& other) noexcept : fd(other.fd), pending(std::move(other.pending)) { other.fd = -1; }
    AppConnection& operator=(AppConnection&& other) noexcept
    {
        std::swap(fd, other.fd);
        std::swap(pending, other.pending);
        return *this;
    }
    AppConnection(const AppConnection&) = delete;
    AppConnection& operator=(const AppConnection&) = delete;

    std::optional<std::string> readLine(int timeoutMs = 5000);
    std::vector<std::string> readLines(size_t count, int timeoutMs = 5000);
    bool send(const std::string& bytes);
    bool sendLine(const std::string& line) { return send(line + "\n"); }
    bool atEof(int timeoutMs = 5000);  // true when the helper closed its end
    void close();
};

// The test playing the application: a listening socket at the sandbox's path.
struct FakeApp {
    int fd = -1;
    std::string path;
    explicit FakeApp(const std::string& socketPath);
    ~FakeApp();
    std::optional<AppConnection> accept(int timeoutMs = 5000);
    void stop();  // stop listening and remove the socket file
};

// The opening most process tests share: a sandbox, the test's application
// listening in it, the helper started on `streams`, and the connection the
// helper made to the application at its start, absent when none came in
// time (a test checks it before use).
struct Connected {
    Sandbox sandbox;
    FakeApp app{sandbox.socketPath};
    Helper helper;
    std::optional<AppConnection> connection;

    explicit Connected(Streams streams = {}) : helper(sandbox, streams), connection(app.accept()) {}
};

// A simulated application the test starts itself, listening at the
// sandbox's socket and logging to its log (one log for every copy), with
// `options` added to its command line. The constructor returns once it
// listens, or after 5 s (the test finds no connection then).
struct Sim {
    pid_t pid = -1;
    Sim(const Sandbox& sandbox, std::vector<std::string> options = {});
    ~Sim() { quit(); }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    // Quits as the application does on SIGTERM: its socket file is gone
    // and every connection closed by the time this returns.
    void quit();
};

// Replaces the helper in the bundle the way an update does: a new file
// renamed over the old one. `marker` makes the copy differ from the original.
void replaceExecutable(const Sandbox& sandbox, const std::string& marker, bool executable = true);

std::string requestLine(const std::string& id, const std::string& method, const std::string& params = "");
// The "id" of a reply line as raw JSON text, or "" when it has none.
std::string idOf(const std::string& line);
// The replies the helper composes itself, recognised by their structure: a
// JSON-RPC 2.0 object holding the request's `id` (its JSON text) and the
// shape the request's `method` calls for. Their exact texts are pinned once,
// by the unit tests of the replies.
// A gone reply: for a tool call, a tool error (a result of one text item and
// "isError": true) other than the offline advice; for anything else, an
// error with code -32001 and a message.
bool isGoneReply(const std::string& line, const std::string& id, const std::string& method);
// The offline server's reply: for initialize, a protocol version, tool
// capabilities, a server name and the offline advice as instructions; for
// tools/list, the one pelno_status tool; for a tool call, a tool error
// carrying the offline advice; for prompts/list, resources/list and
// resources/templates/list, their list and nothing else, empty; for anything
// else, an empty result.
bool isOfflineReply(const std::string& line, const std::string& id, const std::string& method);
// The simulated application's log lines that start with `prefix`.
std::vector<std::string> logLines(const Sandbox& sandbox, const std::string& prefix);
// The resident memory of process `pid` (VmRSS), in bytes; absent when /proc cannot say.
std::optional<size_t> residentBytes(pid_t pid);
// Waits until `path` exists (a socket, a pid file) or the deadline passes.
bool waitForFile(const std::string& path, int timeoutMs);
