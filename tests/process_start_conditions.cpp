// The conditions a user's machine may start the helper in: standard
// descriptors left closed, an application that hangs or cannot be launched,
// tight limits on descriptors and memory, preference files that are not
// files, and an assistant that ends it with a signal. Whatever happens, the
// helper writes nothing on stderr, ends with status 0, and answers every
// request whose id it knows exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace std::chrono;

class StartConditions : public testing::TestWithParam<StreamKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, StartConditions, testing::Values(StreamKind::pipes, StreamKind::socketPairs),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

std::string fileOf(pid_t pid, int fd)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error).string();
}

// How many pipes the process holds beyond its standard descriptors.
int pipesBeyondStandard(pid_t pid)
{
    int pipes = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        if (std::stoi(entry.path().filename().string()) > 2 && fileOf(pid, std::stoi(entry.path().filename().string())).rfind("pipe:", 0) == 0)
            pipes++;
    return pipes;
}

// An initialize and a tool call get the offline answers within moments (no
// wait for an application), and the end of input ends the helper.
void answeredOfflineAtOnce(Helper& helper)
{
    helper.sendLine(requestLine("1", "initialize"));
    helper.sendLine(requestLine("2", "tools/call", R"({"name":"x"})"));
    auto lines = helper.readLines(2, 3000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isOfflineReply(lines[0], "1", "initialize")) << lines[0];
    EXPECT_TRUE(isOfflineReply(lines[1], "2", "tools/call")) << lines[1];
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(3000), 0);
}

// Without fd 0 the helper has no input: it must end at once, and never
// take a socket or pipe of its own for its input. Without fd 1 it has no
// one to answer: the first reply ends it, and nothing it was meant to
// write reaches the application.
TEST_P(StartConditions, ClosedStandardDescriptorsAreNotTakenForStreams)
{
    struct Case {
        std::string name;
        std::vector<int> closed;
        bool application;
    };
    const std::vector<Case> cases = {
        {"no stdin, no application", {0}, false},
        {"no stdin, application up", {0}, true},
        {"no stdout, application up", {1}, true},
        {"no stdin, stdout or stderr, application up", {0, 1, 2}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        std::optional<FakeApp> app;
        if (test.application) app.emplace(sandbox.socketPath);
        Helper helper(sandbox, {}, std::nullopt, {}, Streams{.kind = GetParam(), .closed = test.closed});
        std::optional<AppConnection> connection;
        if (app) {
            connection = app->accept();
            ASSERT_TRUE(connection);
        }
        bool hasInput = std::find(test.closed.begin(), test.closed.end(), 0) == test.closed.end();
        if (hasInput) {
            // Only stdout is missing: a request goes through, and its answer ends the helper.
            helper.sendLine(requestLine("1", "ping"));
            ASSERT_EQ(connection->readLine(), requestLine("1", "ping"));
        }
        // A line the application sends must not come back to it as if the assistant had sent it.
        if (connection) connection->sendLine(R"({"jsonrpc":"2.0","id":1,"result":{}})");
        EXPECT_EQ(helper.waitExit(5000), 0);
        if (connection) {
            EXPECT_TRUE(connection->atEof());
            EXPECT_EQ(connection->pending, "");
        }
    }
}

// The application the helper launches gets /dev/null as its standard
// streams, whichever of ours were missing.
TEST_P(StartConditions, LaunchedApplicationHasAllStandardStreams)
{
    for (std::vector<int> closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << closed.size() << " closed");
        Sandbox sandbox;
        sandbox.setPreference("<true/>");
        Helper helper(sandbox, {}, std::nullopt, {}, Streams{.kind = GetParam(), .closed = closed});
        std::string pidFile = sandbox.root + "/sim.pid";
        ASSERT_TRUE(waitForFile(pidFile, 10000));
        pid_t application = 0;
        for (auto deadline = steady_clock::now() + seconds(5); application <= 0 && steady_clock::now() < deadline;) {
            std::ifstream(pidFile) >> application;
            if (application <= 0) std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_GT(application, 0);
        for (int fd = 0; fd <= 2; fd++) EXPECT_EQ(fileOf(application, fd), "/dev/null") << "fd " << fd;
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(12000), 0);
    }
}

// An application that hangs without accepting fills its queue of new
// connections; connecting to it must not hang the helper too.
TEST_P(StartConditions, ApplicationThatAcceptsNobodyCountsAsAbsent)
{
    Sandbox sandbox;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, sandbox.socketPath.data(), sandbox.socketPath.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // Fill the queue until the next connect would have to wait.
    std::vector<int> queued;
    for (;;) {
        int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(client, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(client);
            break;
        }
        queued.push_back(client);
        ASSERT_LT(queued.size(), 100u);
    }
    Helper helper(sandbox, Streams{GetParam()});
    answeredOfflineAtOnce(helper);
    for (int fd : queued) close(fd);
    close(listener);
}

// With too few descriptors for the self-pipe, a handover the application
// asks for still happens without the assistant sending anything more.
TEST_P(StartConditions, HandoverWithoutSelfPipe)
{
    // 0, 1, 2 and the socket: no room for the two ends of a pipe.
    Connected c(Streams{.kind = GetParam(), .limits = {"--nofile=4"}});
    ASSERT_TRUE(c.connection);
    EXPECT_EQ(pipesBeyondStandard(c.helper.pid), 0);
    c.helper.sendLine(requestLine("1", "tools/call"));
    ASSERT_EQ(c.connection->readLine(), requestLine("1", "tools/call"));
    replaceExecutable(c.sandbox, "generation 2");
    c.connection->sendLine(R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})");
    EXPECT_TRUE(c.connection->atEof());
    auto again = c.app.accept(3000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->readLine(3000), requestLine("1", "tools/call"));
    again->sendLine(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(idOf(c.helper.readLine().value_or("")), "1");
    c.helper.closeInput();
    EXPECT_EQ(c.helper.waitExit(), 0);
}

// Plays an application that answers every request line on every
// connection with an empty result, except that a request with id 1 gets a
// reply of `bigReply` bytes (when not 0) with an invalid UTF-8 byte in it.
struct AnsweringApp {
    FakeApp app;
    size_t bigReply;
    std::atomic<bool> stopping{false};
    std::thread thread;

    AnsweringApp(const std::string& path, size_t bigReply) : app(path), bigReply(bigReply)
    {
        thread = std::thread([this] { run(); });
    }
    ~AnsweringApp()
    {
        stopping = true;
        thread.join();
    }
    void run()
    {
        std::vector<AppConnection> connections;
        while (!stopping) {
            if (auto connection = app.accept(10)) connections.push_back(std::move(*connection));
            for (AppConnection& connection : connections) {
                while (auto line = connection.readLine(10)) {
                    std::string id = idOf(*line);
                    if (id.empty()) continue;
                    std::string reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
                    if (id == "1" && bigReply > 0) {
                        std::string text(bigReply, 'r');
                        text[bigReply / 2] = '\xFF';
                        reply = R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + text + "\"}}";
                    }
                    connection.sendLine(reply);
                }
            }
        }
    }
};

// Under a memory limit, a line too large to hold, or to repair, costs that
// line (or, from the application, that connection), never the helper.
TEST_P(StartConditions, LinesBeyondTheMemoryLimit)
{
    struct Case {
        std::string name;
        size_t request;  // bytes of the request with id 1; 0: a short one
        bool invalid;    // with an invalid UTF-8 byte in it
        size_t reply;    // bytes of the application's reply to id 1; 0: a short one
        int answersTo1;  // -1: one at most; else exactly this many
    };
    const std::vector<Case> cases = {
        {"request of 40 MiB with an invalid byte", 40 << 20, true, 0, -1},
        {"request of 64 MiB", 64 << 20, false, 0, -1},
        {"request of 150 MiB", 150u << 20, false, 0, 0},
        {"reply of 40 MiB with an invalid byte", 0, false, 40 << 20, 1},
    };
    // A sanitizer's memory layout needs far more address space than any
    // limit that tests this; its allocator is limited instead. It reports
    // each allocation it refuses, so its reports go to files, where
    // anything but those is a failure.
    std::vector<std::string> limits;
    if (!underSanitizer) limits.push_back("--as=" + std::to_string(100 << 20));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        std::string reports = sandbox.root + "/sanitizer";
        std::vector<std::string> environment;
        for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* old = getenv(name);
            if (underSanitizer)
                environment.push_back(std::string(name) + "=" + (old ? std::string(old) + ":" : "") +
                                      "allocator_may_return_null=1:max_allocation_size_mb=32:log_path=" + reports);
        }
        AnsweringApp app(sandbox.socketPath, test.reply);
        Helper helper(sandbox, environment, std::nullopt, {}, Streams{.kind = GetParam(), .limits = limits});
        std::string first = requestLine("1", "tools/call");
        if (test.request > 0) {
            std::string text(test.request, 'q');
            if (test.invalid) text[test.request / 2] = '\xFF';
            first = requestLine("1", "tools/call", R"({"text":")" + text + "\"}");
        }
        std::thread sender([&] { helper.send(first + "\n", 60000); });
        std::map<std::string, int> answers;
        auto readUntilAnswered = [&](const std::string& id) {
            for (auto deadline = steady_clock::now() + seconds(60); answers[id] == 0;) {
                auto line = helper.readLine(int(duration_cast<milliseconds>(deadline - steady_clock::now()).count()));
                if (!line) break;
                answers[idOf(*line)]++;
            }
        };
        // The reply to 1 ends its connection or not; either way the next
        // request goes out only after it, on whatever connection there is.
        if (test.reply > 0) readUntilAnswered("1");
        sender.join();
        helper.sendLine(requestLine("2", "ping"));
        readUntilAnswered("2");
        EXPECT_EQ(answers["2"], 1);
        if (test.answersTo1 < 0) {
            EXPECT_LE(answers["1"], 1);
        } else {
            EXPECT_EQ(answers["1"], test.answersTo1);
        }
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(10000), 0);
        EXPECT_TRUE(helper.quietFor(100));
        for (auto& entry : std::filesystem::directory_iterator(sandbox.root)) {
            if (entry.path().filename().string().rfind("sanitizer", 0) != 0) continue;
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);)
                EXPECT_NE(line.find("failed to allocate"), std::string::npos) << "sanitizer: " << line;
        }
    }
}


// A preference file or Info.plist that is a FIFO or a device counts as
// absent: reading it must neither block start-up nor read without end.
TEST(SpecialFiles, PreferenceAndInfoThatAreNotFilesCountAsAbsent)
{
    struct Case {
        std::string name;
        bool info;       // replace Info.plist, else the preference file
        bool fifo;       // a FIFO, else a link to /dev/zero
    };
    const std::vector<Case> cases = {
        {"preference file is a FIFO", false, true},
        {"preference file is a character device", false, false},
        {"Info.plist is a FIFO", true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        sandbox.setPreference("<true/>");
        std::string path = test.info ? sandbox.bundle + "/Contents/Info.plist"
                                     : sandbox.configHome + "/com.example.pelno-test.plist";
        std::filesystem::remove(path);
        if (test.fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink("/dev/zero", path);
        Helper helper(sandbox);
        answeredOfflineAtOnce(helper);
        EXPECT_TRUE(logLines(sandbox, "argv").empty());
    }
}

// Start-up never keeps the assistant waiting for a launch: the first lines
// are answered within a second whatever the launch does. A launch whose
// socket does not appear within its 10 s counts like a failed one for a
// tool call, and so does a launcher that fails outright, so no tool call
// launches again within the minute after it. A tool call made while the
// launch may still come to listen waits for it instead of launching again.
TEST(StartupLaunch, FailedLaunchNeitherStallsStartUpNorRepeats)
{
    struct Case {
        std::string name;
        std::function<void(const Sandbox&)> breakApplication;
        milliseconds callAfter;    // when (after start) the first tool call is sent
        milliseconds callAnswer;   // about when (after start) it is answered, offline
        size_t launches;           // application starts seen in its log
    };
    const std::string executable = "/Contents/MacOS/pelno-sim";
    const std::vector<Case> cases = {
        {"never listens, tool call during the launch", [](const Sandbox&) {}, milliseconds(0), milliseconds(10000), 1},
        {"never listens, tool call after the launch", [](const Sandbox&) {}, milliseconds(11000), milliseconds(11000), 1},
        {"application executable missing",
         [&](const Sandbox& s) { std::filesystem::remove(s.bundle + executable); }, milliseconds(0), milliseconds(0), 0},
        {"application executable not executable",
         [&](const Sandbox& s) { std::filesystem::permissions(s.bundle + executable, std::filesystem::perms(0644)); },
         milliseconds(0), milliseconds(0), 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        sandbox.setPreference("<true/>");
        test.breakApplication(sandbox);
        auto start = steady_clock::now();
        Helper helper(sandbox, {"PELNO_SIM_OPTIONS=--log " + sandbox.logPath + " --pid-file " + sandbox.root +
                                "/sim.pid --listen-delay-ms 30000 --idle-exit-ms 1000"});
        helper.sendLine(requestLine("1", "initialize"));
        helper.sendLine(requestLine("2", "tools/list"));
        auto first = helper.readLines(2, 1000);
        ASSERT_EQ(first.size(), 2u) << "not answered within 1 s of the start";
        EXPECT_TRUE(isOfflineReply(first[0], "1", "initialize")) << first[0];
        EXPECT_TRUE(isOfflineReply(first[1], "2", "tools/list")) << first[1];
        auto untilCall = duration_cast<milliseconds>(start + test.callAfter - steady_clock::now());
        EXPECT_TRUE(helper.quietFor(int(std::max<int64_t>(untilCall.count(), 0))));
        helper.sendLine(requestLine("3", "tools/call", R"({"name":"x"})"));
        auto call = helper.readLine(15000);
        ASSERT_TRUE(call);
        EXPECT_TRUE(isOfflineReply(*call, "3", "tools/call")) << *call;
        auto answeredAt = steady_clock::now() - start;
        EXPECT_GE(answeredAt, test.callAnswer - milliseconds(500));
        EXPECT_LT(answeredAt, test.callAnswer + milliseconds(1500));
        // Within the minute after that failure, a tool call only tries to connect.
        auto again = steady_clock::now();
        helper.sendLine(requestLine("4", "tools/call", R"({"name":"x"})"));
        auto second = helper.readLine();
        ASSERT_TRUE(second);
        EXPECT_TRUE(isOfflineReply(*second, "4", "tools/call")) << *second;
        EXPECT_LT(steady_clock::now() - again, milliseconds(1000));
        EXPECT_EQ(logLines(sandbox, "argv").size(), test.launches);
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(), 0);
    }
}

// Assistants mostly end the helper with a signal, without closing its
// input; that is an ordinary end, whatever the helper is doing.
TEST_P(StartConditions, TerminationSignalsEndWithStatusZero)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool stalled : {false, true}) {
            SCOPED_TRACE(testing::Message() << strsignal(signal) << (stalled ? ", writing to a stalled application" : ", idle"));
            Connected c(Streams{GetParam()});
            ASSERT_TRUE(c.connection);
            if (stalled) {
                // Far more than the socket holds, to an application that reads nothing.
                std::string batch;
                for (int i = 0; batch.size() < (1u << 20); i++)
                    batch += requestLine(std::to_string(i), "ping", R"({"pad":")" + std::string(1000, 'p') + "\"}") + "\n";
                ASSERT_TRUE(c.helper.send(batch, 10000));
                std::this_thread::sleep_for(milliseconds(100));
            } else {
                c.helper.sendLine(requestLine("1", "ping"));
                ASSERT_TRUE(c.connection->readLine());
                c.connection->sendLine(R"({"jsonrpc":"2.0","id":1,"result":{}})");
                ASSERT_TRUE(c.helper.readLine());
            }
            ASSERT_EQ(kill(c.helper.pid, signal), 0);
            EXPECT_EQ(c.helper.waitExit(3000), 0);
        }
    }
}

}  // namespace
