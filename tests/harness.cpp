// Process-test harness (see harness.h).
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bridge.h"
#include "json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Reads whatever is available on `fd` into `pending` until it holds a line
// feed, the deadline passes, or the stream ends.
std::optional<std::string> readLineFrom(int fd, std::string& pending, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t feed = pending.find('\n');
        if (feed != std::string::npos) {
            std::string line = pending.substr(0, feed);
            pending.erase(0, feed + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending.append(buffer, size_t(n));
    }
}

// Up to `count` lines, as many as arrive before the deadline.
std::vector<std::string> readLinesFrom(int fd, std::string& pending, size_t count, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::string> lines;
    while (lines.size() < count) {
        auto line = readLineFrom(fd, pending, remainingMs(deadline));
        if (!line) break;
        lines.push_back(*line);
    }
    return lines;
}

// Writes all of `bytes`; on a non-blocking descriptor, waits for room until the deadline.
bool writeAllBytes(int fd, const std::string& bytes, int timeoutMs = 0)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, remainingMs(deadline)) == 0) return false;
            continue;
        }
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// A pipe or a connected socket pair: [0] the reading end, [1] the writing end.
bool makeStream(StreamKind kind, int ends[2])
{
    if (kind == StreamKind::pipes) return pipe2(ends, O_CLOEXEC) == 0;
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
}

bool addFlags(int fd, int flags)
{
    int old = fcntl(fd, F_GETFL);
    return old >= 0 && fcntl(fd, F_SETFL, old | flags) == 0;
}

void copyFile(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

const char* infoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.pelno-test</string>
<key>CFBundleExecutable</key><string>pelno-sim</string>
</dict></plist>
)";

}  // namespace

const char* nameOf(StreamKind kind) { return kind == StreamKind::pipes ? "Pipes" : "SocketPairs"; }

Sandbox::Sandbox()
{
    char pattern[] = "/tmp/pelno-XXXXXX";
    root = mkdtemp(pattern);
    home = root + "/home";
    dataHome = root + "/data";
    configHome = root + "/config";
    bundle = root + "/Pelno.app";
    helperPath = bundle + "/Contents/MacOS/PelnoMCP";
    socketPath = dataHome + "/Pelno/ai.sock";
    logPath = root + "/sim.log";
    for (const std::string& dir : {home, dataHome + "/Pelno", configHome, bundle + "/Contents/MacOS"})
        std::filesystem::create_directories(dir);
    copyFile(PELNO_BINARY, helperPath);
    if (std::string(PELNO_SIM_BINARY).size() > 0) copyFile(PELNO_SIM_BINARY, bundle + "/Contents/MacOS/pelno-sim");
    writeFile(bundle + "/Contents/Info.plist", infoPlist);
}

Sandbox::~Sandbox()
{
    // A simulated application that the helper launched is not our child.
    std::ifstream pidFile(root + "/sim.pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0) kill(pid, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void Sandbox::setPreference(std::optional<std::string> value) const
{
    std::string path = configHome + "/com.example.pelno-test.plist";
    if (!value) {
        std::filesystem::remove(path);
        return;
    }
    writeFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>AIAssistants.enabled</key>" + *value + "</dict></plist>\n");
}

std::vector<std::string> Sandbox::environment() const
{
    return {"HOME=" + home, "XDG_DATA_HOME=" + dataHome, "XDG_CONFIG_HOME=" + configHome, "PATH=/usr/bin:/bin",
            simOptions()};
}

std::string Sandbox::simOptions(const std::string& extra) const
{
    std::string options = "PELNO_SIM_OPTIONS=--log " + logPath + " --pid-file " + root + "/sim.pid --idle-exit-ms 30000";
    return extra.empty() ? options : options + " " + extra;
}

Sim::Sim(const Sandbox& sandbox, std::vector<std::string> options)
{
    // No pid file: the sandbox kills the pid it names, which may be another
    // process's by then once this copy has been waited for.
    std::vector<std::string> arguments = {PELNO_SIM_BINARY, "--socket", sandbox.socketPath, "--log", sandbox.logPath,
                                          "--idle-exit-ms", "0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string noOptions = "PELNO_SIM_OPTIONS=";
    char* envp[] = {noOptions.data(), nullptr};
    size_t listening = logLines(sandbox, "listening").size();
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) {
        pid = -1;
        return;
    }
    // The socket file exists from bind, a moment before listen: the log's
    // line comes after both.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (logLines(sandbox, "listening").size() == listening && remainingMs(deadline) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Sim::quit()
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

Helper::Helper(const Sandbox& sandbox, std::vector<std::string> extraEnvironment, std::optional<std::string> program,
               std::vector<std::string> arguments, Streams streams)
    : kind(streams.kind)
{
    std::string path = program ? *program : sandbox.helperPath;
    if (arguments.empty()) arguments.push_back(path);
    if (!streams.limits.empty()) {
        std::vector<std::string> limited = {"prlimit"};
        limited.insert(limited.end(), streams.limits.begin(), streams.limits.end());
        limited.push_back("--");
        limited.push_back(path);
        limited.insert(limited.end(), arguments.begin() + 1, arguments.end());
        arguments = limited;
        path = "/usr/bin/prlimit";
    }
    std::vector<std::string> environment = sandbox.environment();
    // Sanitizer settings of the test run reach the helper too.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = getenv(name)) environment.push_back(std::string(name) + "=" + value);
    for (auto& extra : extraEnvironment) {
        // An extra setting replaces the sandbox's own of the same name.
        std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        environment.push_back(extra);
    }

    // A helper that dies must not take the test with it when it writes to stdin.
    signal(SIGPIPE, SIG_IGN);
    int inPipe[2] = {streams.input, -1}, outPipe[2], errPipe[2];
    if ((streams.input < 0 && !makeStream(streams.kind, inPipe)) || !makeStream(streams.kind, outPipe) ||
        !makeStream(streams.kind, errPipe))
        return;
    // Our end of stdin never blocks, so that send can keep its deadline.
    if (streams.input < 0 && !addFlags(inPipe[1], O_NONBLOCK)) return;
    if (streams.nonBlocking && (!addFlags(inPipe[0], O_NONBLOCK) || !addFlags(outPipe[1], O_NONBLOCK))) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int ends[3] = {inPipe[0], outPipe[1], errPipe[1]};
    for (int fd = 0; fd <= 2; fd++) {
        if (std::find(streams.closed.begin(), streams.closed.end(), fd) != streams.closed.end())
            posix_spawn_file_actions_addclose(&actions, fd);
        else
            posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
    }
    // The helper gets its three streams and nothing else we hold, as
    // assistants start it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The helper starts with SIGPIPE at its default, as under any client.
    posix_spawnattr_t attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (streams.shareInput)
        sharedIn = inPipe[0];
    else if (streams.input < 0)
        ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    err = errPipe[0];
}

Helper::~Helper()
{
    // The helper never writes to stderr: anything there (a sanitizer's
    // report included) is a failure of whichever test ran it.
    if (err >= 0) {
        EXPECT_EQ(stderrText(), "") << "stderr of the helper";
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err, sharedIn, halfClosed})
        if (fd >= 0) ::close(fd);
}

bool Helper::send(const std::string& bytes, int timeoutMs) { return in >= 0 && writeAllBytes(in, bytes, timeoutMs); }

void Helper::closeInput()
{
    if (in < 0) return;
    if (kind == StreamKind::socketPairs && shutdown(in, SHUT_WR) == 0) {
        halfClosed = in;
    } else {
        ::close(in);
    }
    in = -1;
}

std::optional<std::string> Helper::readLine(int timeoutMs) { return readLineFrom(out, pending, timeoutMs); }

std::vector<std::string> Helper::readLines(size_t count, int timeoutMs)
{
    return readLinesFrom(out, pending, count, timeoutMs);
}

bool Helper::quietFor(int ms)
{
    if (!pending.empty()) return false;
    pollfd p{out, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    if (ready == 0) return true;
    // Readable: either data (not quiet) or end of stream (quiet: nothing more can come).
    char byte;
    ssize_t n = read(out, &byte, 1);
    if (n == 1) pending.push_back(byte);
    return n == 0;
}

bool Helper::inputTaken(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A pipe counts its unread bytes at either end; a socket counts at
        // the sending end what the other end has not read yet.
        int left = 0;
        if (in < 0 || ioctl(in, kind == StreamKind::pipes ? FIONREAD : SIOCOUTQ, &left) != 0) return false;
        if (left == 0) return true;
        if (remainingMs(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<int> Helper::waitExit(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid > 0) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (remainingMs(deadline) == 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::string Helper::stderrText()
{
    std::string text;
    int flags = fcntl(err, F_GETFL);
    fcntl(err, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = read(err, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    fcntl(err, F_SETFL, flags);
    return text;
}

AppConnection::~AppConnection() { close(); }

void AppConnection::close()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::optional<std::string> AppConnection::readLine(int timeoutMs) { return readLineFrom(fd, pending, timeoutMs); }

std::vector<std::string> AppConnection::readLines(size_t count, int timeoutMs)
{
    return readLinesFrom(fd, pending, count, timeoutMs);
}

bool AppConnection::send(const std::string& bytes) { return writeAllBytes(fd, bytes); }

bool AppConnection::atEof(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return n == 0 || errno == ECONNRESET;
        pending.append(buffer, size_t(n));
    }
}

FakeApp::FakeApp(const std::string& socketPath) : path(socketPath)
{
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path));
    ::unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        ::close(fd);
        fd = -1;
    }
}

FakeApp::~FakeApp() { stop(); }

void FakeApp::stop()
{
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    ::unlink(path.c_str());
}

std::optional<AppConnection> FakeApp::accept(int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return std::nullopt;
    return AppConnection(connection);
}

void replaceExecutable(const Sandbox& sandbox, const std::string& marker, bool executable)
{
    std::string next = sandbox.helperPath + ".next";
    std::filesystem::copy_file(PELNO_BINARY, next, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(next, std::ios::app | std::ios::binary) << marker;
    std::filesystem::permissions(next, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    std::filesystem::rename(next, sandbox.helperPath);
}

std::string requestLine(const std::string& id, const std::string& method, const std::string& params)
{
    std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
    if (!params.empty()) line += R"(,"params":)" + params;
    return line + "}";
}

std::string idOf(const std::string& line)
{
    auto message = parseMessage(line);
    return message && message->hasId ? message->id : std::string();
}

namespace {

// The member besides "jsonrpc" and "id" of a reply to `id` ("result" or
// "error") and its value as JSON text; absent unless `line` is an object of
// exactly these three members, "jsonrpc" being "2.0" and the value an object.
// The id is compared through the helper's JSON layer: a DOM parse refuses
// ids such as 1e400, which no double holds, so they are skipped here unread.
std::optional<std::pair<std::string, std::string>> replyBody(const std::string& line, const std::string& id)
{
    auto message = parseMessage(line);
    if (!message || !message->hasId || message->hasMethod || message->id != id) return std::nullopt;
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(line);
    simdjson::ondemand::document document;
    simdjson::ondemand::object object;
    if (parser.iterate(padded).get(document) || document.get_object().get(object)) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> body;
    bool version = false;
    size_t members = 0;
    for (auto member : object) {
        simdjson::ondemand::field field;
        std::string_view key;
        if (std::move(member).get(field) || field.unescaped_key().get(key)) return std::nullopt;
        members++;
        if (key == "jsonrpc") {
            std::string_view value;
            version = !field.value().get_string().get(value) && value == "2.0";
        } else if (key == "result" || key == "error") {
            simdjson::ondemand::object value;
            std::string_view raw;
            if (field.value().get_object().get(value) || value.raw_json().get(raw)) return std::nullopt;
            body.emplace(std::string(key), std::string(raw));
        }
    }
    if (!version || members != 3) return std::nullopt;
    return body;
}

// The text of a tool error: a result of exactly "content" (one item of type
// "text") and "isError": true; absent when `result` is anything else.
std::optional<std::string> toolErrorText(simdjson::dom::element result)
{
    simdjson::dom::object object, item;
    simdjson::dom::array content;
    std::string_view type, text;
    bool isError = false;
    if (result.get(object) || object.size() != 2 || object["content"].get(content) || content.size() != 1 ||
        content.at(0).get(item) || item.size() != 2 || item["type"].get(type) || type != "text" ||
        item["text"].get(text) || object["isError"].get(isError) || !isError)
        return std::nullopt;
    return std::string(text);
}

}  // namespace

bool isGoneReply(const std::string& line, const std::string& id, const std::string& method)
{
    auto body = replyBody(line, id);
    simdjson::dom::parser parser;
    simdjson::dom::element value;
    if (!body || parser.parse(body->second).get(value)) return false;
    if (method == "tools/call") {
        auto text = toolErrorText(value);
        return body->first == "result" && text && !text->empty() && *text != offMessage;
    }
    simdjson::dom::object error;
    int64_t code = 0;
    std::string_view text;
    return body->first == "error" && !value.get(error) && error.size() == 2 && !error["code"].get(code) &&
           code == -32001 && !error["message"].get(text) && !text.empty();
}

bool isOfflineReply(const std::string& line, const std::string& id, const std::string& method)
{
    auto body = replyBody(line, id);
    simdjson::dom::parser parser;
    simdjson::dom::element result;
    if (!body || body->first != "result" || parser.parse(body->second).get(result)) return false;
    if (method == "initialize") {
        std::string_view version, name, instructions;
        simdjson::dom::object tools;
        return !result["protocolVersion"].get(version) && !version.empty() &&
               !result["capabilities"]["tools"].get(tools) && !result["serverInfo"]["name"].get(name) &&
               name == "pelno" && !result["instructions"].get(instructions) && instructions == offMessage;
    }
    if (method == "tools/list") {
        simdjson::dom::array tools;
        std::string_view name;
        return !result["tools"].get(tools) && tools.size() == 1 && !tools.at(0)["name"].get(name) &&
               name == "pelno_status";
    }
    if (method == "tools/call") return toolErrorText(result) == std::string(offMessage);
    for (auto [listed, key] : {std::pair{"prompts/list", "prompts"}, {"resources/list", "resources"},
                               {"resources/templates/list", "resourceTemplates"}}) {
        if (method != listed) continue;
        simdjson::dom::object object;
        simdjson::dom::array list;
        return !result.get(object) && object.size() == 1 && !object[key].get(list) && list.size() == 0;
    }
    simdjson::dom::object empty;
    return !result.get(empty) && empty.size() == 0;
}

std::vector<std::string> logLines(const Sandbox& sandbox, const std::string& prefix)
{
    std::ifstream log(sandbox.logPath);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line))
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

std::optional<size_t> residentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
    return std::nullopt;
}

bool waitForFile(const std::string& path, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (access(path.c_str(), F_OK) != 0) {
        if (remainingMs(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
