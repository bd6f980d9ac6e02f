// pelno-sim: a small stand-in for the Pelno desktop application, so the
// helper can be tested and demonstrated without the real app. It listens on
// the app's Unix-domain socket and speaks just enough newline-delimited
// JSON-RPC: initialize, tools/list and a few tools (echo, sleep, whoami,
// quit), and calls of pelno_status, the offline server's one tool.
// Options let tests make it slow to start, quit mid-request, report the
// helper as outdated, or refuse requests on a connection until initialize
// came on it (--strict), as a strict MCP server does.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct Options {
    std::string socketPath;
    long long listenDelayMs = 0;
    long long quitAfter = 0;      // 0: never
    long long outdatedAfter = 0;  // 0: never
    long long idleExitMs = 60000; // 0: never
    bool strict = false;          // requests before initialize get an error
    std::string pidFile;
    std::string logPath;
};

// One accepted connection. Replies can come from sleeper threads after the
// reader has gone, so the descriptor is only touched under `lock` while
// `open` is true; the reader closes it when it stops.
struct Connection {
    int fd = -1;
    std::mutex lock;
    bool open = true;
    // Who the assistant on this connection said it is: its last
    // initialize's clientInfo and capabilities, as JSON text. Only the
    // connection's reader touches them.
    bool initialized = false;
    std::string clientInfo = "null", capabilities = "null";
};

Options options;
int logFd = -1;
std::mutex logLock;
std::atomic<long long> requestCount{0};
std::atomic<bool> outdatedSent{false};
std::atomic<int> openConnections{0};
std::atomic<long long> lastCloseMs{0};

// Read by the signal handler, so plain storage set once before `bound`.
char boundPath[sizeof(sockaddr_un::sun_path)];
volatile sig_atomic_t bound = 0;

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Every way out removes the socket file, so a test directory is left clean
// and the next copy starts without a stale file. _exit, because detached
// threads may still be running and nothing here needs flushing.
[[noreturn]] void finish(int code)
{
    if (bound) unlink(boundPath);
    _exit(code);
}

void onSignal(int) { finish(0); }

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

// Appends one line to the log with one write, so a test reading the log
// while the sim runs never sees half a line from us.
void logLine(std::string_view kind, std::string_view text = {}, bool always = false)
{
    if (logFd < 0) return;
    std::string line(kind);
    line.reserve(kind.size() + text.size() + 2);
    if (always || !text.empty()) line.append(" ").append(text);
    line.append("\n");
    std::lock_guard guard(logLock);
    writeAll(logFd, line);
}

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "pelno-sim: %s\nusage: pelno-sim [--socket PATH] [--listen-delay-ms N] [--quit-after N]\n"
                 "  [--outdated-after N] [--idle-exit-ms N] [--pid-file PATH] [--log PATH] [--strict]\n"
                 "  [--for-assistant]\n"
                 "Words in $PELNO_SIM_OPTIONS are read after the arguments.\n",
                 why);
    _exit(2);
}

bool parseCount(const std::string& text, long long& out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

void parseOptions(const std::vector<std::string>& words)
{
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--for-assistant") continue;
        if (word == "--strict") {
            options.strict = true;
            continue;
        }
        if (i + 1 >= words.size()) usage(("missing value or unknown option: " + word).c_str());
        const std::string& value = words[++i];
        long long* number = nullptr;
        if (word == "--socket") options.socketPath = value;
        else if (word == "--pid-file") options.pidFile = value;
        else if (word == "--log") options.logPath = value;
        else if (word == "--listen-delay-ms") number = &options.listenDelayMs;
        else if (word == "--quit-after") number = &options.quitAfter;
        else if (word == "--outdated-after") number = &options.outdatedAfter;
        else if (word == "--idle-exit-ms") number = &options.idleExitMs;
        else usage(("unknown option: " + word).c_str());
        if (number && !parseCount(value, *number)) usage(("not a count: " + value).c_str());
    }
}

std::string defaultSocketPath()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/Pelno/ai.sock";
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) usage("HOME is not set and no --socket was given");
    return std::string(home) + "/.local/share/Pelno/ai.sock";
}

// --- Just enough JSON: validate a line, and find members of an object as
// raw text, so an id of any type goes back exactly as it came.

struct Cursor {
    std::string_view s;
    size_t i = 0;
    bool at(char c) const { return i < s.size() && s[i] == c; }
    void skipSpace()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
};

using Members = std::vector<std::pair<std::string, std::string_view>>;

bool skipValue(Cursor& c, int depth);

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool skipString(Cursor& c)
{
    if (!c.at('"')) return false;
    for (++c.i; c.i < c.s.size(); ++c.i) {
        unsigned char ch = c.s[c.i];
        if (ch == '"') { ++c.i; return true; }
        if (ch < 0x20) return false;
        if (ch != '\\') continue;
        if (++c.i >= c.s.size()) return false;
        char e = c.s[c.i];
        if (e == 'u') {
            if (c.s.size() - c.i < 5) return false;
            for (int k = 1; k <= 4; ++k)
                if (!isHex(c.s[c.i + k])) return false;
            c.i += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
            return false;
        }
    }
    return false;
}

bool skipDigits(Cursor& c)
{
    size_t start = c.i;
    while (c.i < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '9') ++c.i;
    return c.i > start;
}

bool skipNumber(Cursor& c)
{
    if (c.at('-')) ++c.i;
    if (c.at('0')) ++c.i;
    else if (!skipDigits(c)) return false;
    if (c.at('.')) { ++c.i; if (!skipDigits(c)) return false; }
    if (c.at('e') || c.at('E')) {
        ++c.i;
        if (c.at('+') || c.at('-')) ++c.i;
        if (!skipDigits(c)) return false;
    }
    return true;
}

// Walks an object starting at '{'; collects members into `out` when given.
bool objectBody(Cursor& c, int depth, Members* out)
{
    ++c.i;
    c.skipSpace();
    if (c.at('}')) { ++c.i; return true; }
    for (;;) {
        c.skipSpace();
        size_t keyStart = c.i;
        if (!skipString(c)) return false;
        std::string_view key = c.s.substr(keyStart, c.i - keyStart);
        c.skipSpace();
        if (!c.at(':')) return false;
        ++c.i;
        c.skipSpace();
        size_t valueStart = c.i;
        if (!skipValue(c, depth + 1)) return false;
        // Keys are compared undecoded: the few this sim looks for are plain.
        if (out) out->emplace_back(key.substr(1, key.size() - 2), c.s.substr(valueStart, c.i - valueStart));
        c.skipSpace();
        if (c.at('}')) { ++c.i; return true; }
        if (!c.at(',')) return false;
        ++c.i;
    }
}

bool skipValue(Cursor& c, int depth)
{
    if (depth > 512) return false;
    c.skipSpace();
    if (c.i >= c.s.size()) return false;
    char ch = c.s[c.i];
    if (ch == '{') return objectBody(c, depth, nullptr);
    if (ch == '"') return skipString(c);
    if (ch == '[') {
        ++c.i;
        c.skipSpace();
        if (c.at(']')) { ++c.i; return true; }
        for (;;) {
            if (!skipValue(c, depth + 1)) return false;
            c.skipSpace();
            if (c.at(']')) { ++c.i; return true; }
            if (!c.at(',')) return false;
            ++c.i;
        }
    }
    for (std::string_view word : {"true", "false", "null"}) {
        if (c.s.substr(c.i, word.size()) == word) { c.i += word.size(); return true; }
    }
    return skipNumber(c);
}

// True when `text` is exactly one JSON object (whitespace around allowed).
bool parseObject(std::string_view text, Members& out)
{
    Cursor c{text};
    c.skipSpace();
    if (!c.at('{') || !objectBody(c, 0, &out)) return false;
    c.skipSpace();
    return c.i == text.size();
}

std::string_view member(const Members& members, std::string_view key)
{
    for (const auto& [name, value] : members)
        if (name == key) return value;
    return {};
}

bool isString(std::string_view raw) { return !raw.empty() && raw[0] == '"'; }

// --- Connections.

void sendLine(Connection& conn, std::string_view line)
{
    std::lock_guard guard(conn.lock);
    if (!conn.open) return;
    if (!writeAll(conn.fd, line)) shutdown(conn.fd, SHUT_RDWR);
}

// Starts a detached thread; false when the system refuses one.
bool spawn(std::function<void()> body)
{
    auto* heap = new std::function<void()>(std::move(body));
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
    }, heap);
    if (rc != 0) { delete heap; return false; }
    pthread_detach(thread);
    return true;
}

const char* toolsList =
    R"({"tools":[)"
    R"({"name":"echo","description":"Returns the given text.","inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}},)"
    R"({"name":"sleep","description":"Answers after the given number of milliseconds.","inputSchema":{"type":"object","properties":{"ms":{"type":"number"}},"required":["ms"]}},)"
    R"({"name":"whoami","description":"Says which assistant this connection serves, as its initialize told.","inputSchema":{"type":"object","properties":{}}},)"
    R"({"name":"quit","description":"Quits the application without answering.","inputSchema":{"type":"object","properties":{}}}]})";

std::string textResult(std::string_view quotedText)
{
    return std::string(R"({"content":[{"type":"text","text":)").append(quotedText).append("}]}");
}

// `text` as a JSON string. What is quoted here is JSON text already, whose
// control characters are all escaped, so only quotes and backslashes need it.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
    }
    return out.append("\"");
}

// The assistant this connection serves, as one JSON object: what whoami
// answers and the log's "client" line shows.
std::string clientOf(const Connection& conn)
{
    return R"({"clientInfo":)" + conn.clientInfo + R"(,"capabilities":)" + conn.capabilities + "}";
}

// Handles one received line; returns false when the connection must stop.
bool handleLine(const std::shared_ptr<Connection>& conn, std::string_view line)
{
    logLine("recv", line, true);
    Members top;
    if (!parseObject(line, top)) return true;
    std::string_view id = member(top, "id");
    std::string_view method = member(top, "method");
    if (id.empty() || !isString(method)) return true;

    long long n = ++requestCount;
    if (n == options.quitAfter) finish(0);
    if (n == options.outdatedAfter && !outdatedSent.exchange(true)) {
        std::lock_guard guard(conn->lock);
        if (conn->open) writeAll(conn->fd, "{\"jsonrpc\":\"2.0\",\"method\":\"pelno/helperOutdated\"}\n");
        shutdown(conn->fd, SHUT_RDWR);
        return false;
    }

    Members params, arguments;
    std::string_view rawParams = member(top, "params");
    if (!rawParams.empty()) parseObject(rawParams, params);
    std::string head = std::string(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"result":)");
    std::string result = "{}";

    if (options.strict && !conn->initialized && method != R"("initialize")") {
        logLine("refused", method);
        sendLine(*conn, std::string(R"({"jsonrpc":"2.0","id":)")
                            .append(id)
                            .append(R"(,"error":{"code":-32600,"message":"initialize must come first"}})" "\n"));
        return true;
    }
    if (method == R"("initialize")") {
        std::string_view info = member(params, "clientInfo"), capabilities = member(params, "capabilities");
        conn->initialized = true;
        conn->clientInfo = info.empty() ? "null" : std::string(info);
        conn->capabilities = capabilities.empty() ? "null" : std::string(capabilities);
        logLine("client", clientOf(*conn));
        std::string_view version = member(params, "protocolVersion");
        result = std::string(R"({"protocolVersion":)")
                     .append(isString(version) ? version : R"("2025-06-18")")
                     .append(R"(,"capabilities":{"tools":{}},"serverInfo":{"name":"pelno-sim","version":"1"}})");
    } else if (method == R"("tools/list")") {
        result = toolsList;
    } else if (method == R"("tools/call")") {
        std::string_view name = member(params, "name");
        std::string_view rawArguments = member(params, "arguments");
        if (!rawArguments.empty()) parseObject(rawArguments, arguments);
        if (name == R"("echo")") {
            std::string_view text = member(arguments, "text");
            result = textResult(isString(text) ? text : R"("")");
        } else if (name == R"("whoami")") {
            result = textResult(quoted(clientOf(*conn)));
        } else if (name == R"("quit")") {
            finish(0);
        } else if (name == R"("pelno_status")") {
            // The one tool an assistant knows when it started while Pelno
            // was unreachable (the helper's offline server lists it).
            result = textResult(R"("Pelno is running and its AI connection is on.")");
        } else if (name == R"("sleep")") {
            std::string ms(member(arguments, "ms"));
            if (ms.empty() || ms[0] == '"' || ms[0] == '{' || ms[0] == '[') ms = "0";
            double delay = std::strtod(ms.c_str(), nullptr);
            if (!(delay >= 0)) delay = 0;
            if (delay > 3600000) delay = 3600000;
            std::string reply = head + textResult("\"slept " + ms + " ms\"") + "}\n";
            // The reply comes from its own thread, so later requests on the
            // same connection can be answered first.
            bool started = spawn([conn, reply, delay] {
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay));
                sendLine(*conn, reply);
            });
            if (!started) sendLine(*conn, reply);
            return true;
        } else {
            result = textResult(R"("unknown tool")");
            result.insert(result.size() - 1, R"(,"isError":true)");
        }
    }
    sendLine(*conn, head + result + "}\n");
    return true;
}

// Reads lines of any length from one connection until EOF or error.
void serve(std::shared_ptr<Connection> conn)
{
    const size_t readSize = 262144;
    std::string buffer;
    size_t scanned = 0;
    for (bool going = true; going;) {
        size_t old = buffer.size();
        buffer.resize(old + readSize);
        ssize_t n = read(conn->fd, buffer.data() + old, readSize);
        buffer.resize(old + (n > 0 ? size_t(n) : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t start = 0;
        while (going) {
            size_t newline = buffer.find('\n', scanned);
            if (newline == std::string::npos) break;
            going = handleLine(conn, std::string_view(buffer).substr(start, newline - start));
            start = scanned = newline + 1;
        }
        buffer.erase(0, start);
        scanned = buffer.size();
    }
    {
        std::lock_guard guard(conn->lock);
        conn->open = false;
        close(conn->fd);
    }
    lastCloseMs = nowMs();
    --openConnections;
}

// Sockets are close-on-exec from birth.
int newSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int acceptConnection(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

// Fails the start: logged, since stderr is kept for usage errors.
[[noreturn]] void fail(const char* what)
{
    logLine("error", std::string(what) + ": " + std::strerror(errno));
    finish(1);
}

// Creates each missing directory above the socket, private to the user.
void makeParents(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(("mkdir " + dir).c_str());
    }
}

int listenOn(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    makeParents(path);
    int fd = newSocket();
    if (fd < 0) fail("socket");
    // A file that still accepts belongs to a running copy: like the real
    // app, a second copy leaves it alone and goes away.
    int rc;
    do rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        logLine("already-running", path);
        _exit(0);
    }
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && unlink(path.c_str()) != 0) fail("unlink");
    close(fd);
    fd = newSocket();
    if (fd < 0) fail("socket");
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    std::memcpy(boundPath, path.c_str(), path.size() + 1);
    bound = 1;
    if (listen(fd, 64) != 0) fail("listen");
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::vector<std::string> words(argv + 1, argv + argc);
    std::string argLine;
    for (size_t i = 0; i < words.size(); ++i) argLine += (i ? "\t" : "") + words[i];
    if (const char* env = std::getenv("PELNO_SIM_OPTIONS")) {
        std::string all(env);
        for (size_t pos = 0; (pos = all.find_first_not_of(" \t", pos)) != std::string::npos;) {
            size_t end = all.find_first_of(" \t", pos);
            words.push_back(all.substr(pos, end - pos));
            pos = end;
        }
    }
    parseOptions(words);
    std::string path = options.socketPath.empty() ? defaultSocketPath() : options.socketPath;
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) usage(("socket path too long: " + path).c_str());

    if (!options.logPath.empty()) {
        logFd = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (logFd < 0) usage(("cannot open log " + options.logPath).c_str());
    }
    logLine("argv", argLine, true);
    // What a helper hands over to its next image must never reach us.
    std::string handover;
    for (const char* name : {"PELNO_MCP_REPLAY", "PELNO_MCP_PARTIAL", "PELNO_MCP_LISTED_OFFLINE", "PELNO_MCP_INITIALIZE"})
        handover.append(handover.empty() ? "" : " ").append(name).append(std::getenv(name) ? "=set" : "=unset");
    logLine("env", handover);

    // Sleeps before the socket exists, as a slow-starting app would.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.listenDelayMs));
    int listener = listenOn(path);

    if (!options.pidFile.empty()) {
        int fd = open(options.pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || !writeAll(fd, std::to_string(getpid()) + "\n") || close(fd) != 0) fail("pid file");
    }
    logLine("listening");
    lastCloseMs = nowMs();

    for (;;) {
        if (options.idleExitMs > 0 && openConnections == 0 && nowMs() - lastCloseMs >= options.idleExitMs) finish(0);
        pollfd entry{listener, POLLIN, 0};
        int ready = poll(&entry, 1, options.idleExitMs > 0 ? 100 : -1);
        if (ready < 0 && errno != EINTR) fail("poll");
        if (ready <= 0) continue;
        int fd = acceptConnection(listener);
        if (fd < 0) {
            // Out of descriptors: wait for some to be freed instead of spinning.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        ++openConnections;
        if (!spawn([conn] { serve(conn); })) {
            close(fd);
            lastCloseMs = nowMs();
            --openConnections;
        }
    }
}
