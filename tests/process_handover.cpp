// Self-update: the helper's executable is replaced on disk while it runs;
// the process re-executes the new file in place and loses no line.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "harness.h"
#include "json.h"

namespace {

// Where the process's running image came from; " (deleted)" marks an image
// whose file has been replaced since it started.
std::string runningImage(pid_t pid)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

std::string commandLine(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// How many sockets and pipes the process holds beyond 0, 1 and 2.
std::pair<int, int> openDescriptors(pid_t pid)
{
    std::pair<int, int> counts;
    for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        if (std::stoi(entry.path().filename().string()) < 3) continue;
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        counts.first += target.rfind("socket:", 0) == 0;
        counts.second += target.rfind("pipe:", 0) == 0;
    }
    return counts;
}

TEST(Handover, DisconnectedHelperRestartsWithTheLineInHandAndTheHalfReadLine)
{
    Sandbox sandbox;
    Helper helper(sandbox, {}, sandbox.helperPath, {"custom name", "--some", "argument with spaces"});
    helper.sendLine(requestLine("1", "ping"));
    ASSERT_EQ(idOf(helper.readLine().value_or("")), "1");
    std::string arguments = commandLine(helper.pid);
    ASSERT_EQ(arguments, std::string("custom name\0--some\0argument with spaces\0", 40));

    replaceExecutable(sandbox, "generation 2");
    EXPECT_NE(runningImage(helper.pid).find("(deleted)"), std::string::npos);
    // One write: a complete line, which starts the handover, and the first
    // half of the next one, which is still unread input at that moment.
    helper.send(requestLine("2", "tools/list") + "\n" + R"({"jsonrpc":"2.0","id":3,"met)");
    auto second = helper.readLine();
    ASSERT_TRUE(second);
    EXPECT_TRUE(isOfflineReply(*second, "2", "tools/list")) << *second;
    EXPECT_EQ(runningImage(helper.pid), sandbox.helperPath);  // same process, new file
    EXPECT_EQ(commandLine(helper.pid), arguments);

    helper.send(R"(hod":"ping"})" "\n" + requestLine("4", "ping") + "\n");
    auto rest = helper.readLines(2);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(idOf(rest[0]), "3");
    EXPECT_EQ(idOf(rest[1]), "4");
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(helper.stderrText(), "");
}

TEST(Handover, LineWithNulByteIsLeftOutAndTheRestArrives)
{
    Sandbox sandbox;
    Helper helper(sandbox);
    helper.sendLine(requestLine("0", "ping"));
    ASSERT_TRUE(helper.readLine());
    replaceExecutable(sandbox, "generation 2");
    // The first line starts the handover; the second cannot travel in the
    // environment (and is no request anyway); the third must still arrive.
    helper.send(requestLine("1", "ping") + "\n" + std::string("{\"id\":2,\0}\n", 11) + requestLine("3", "ping") + "\n");
    auto lines = helper.readLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(idOf(lines[0]), "1");
    EXPECT_EQ(idOf(lines[1]), "3");
    EXPECT_EQ(runningImage(helper.pid), sandbox.helperPath);
    EXPECT_TRUE(helper.quietFor(150));
}

TEST(Handover, OutdatedNotificationHandsWaitingRequestsToTheNewImage)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    std::vector<std::string> requests = {requestLine("1", "tools/call"), requestLine("\"two\"", "ping"),
                                         requestLine("3", "tools/list")};
    for (auto& line : requests) c.helper.sendLine(line);
    ASSERT_EQ(c.connection->readLines(3), requests);
    c.connection->sendLine(R"({"jsonrpc":"2.0","id":"two","result":{}})");
    ASSERT_EQ(idOf(c.helper.readLine().value_or("")), "\"two\"");

    auto descriptorsBefore = openDescriptors(c.helper.pid);
    EXPECT_EQ(descriptorsBefore.first, 1);
    replaceExecutable(c.sandbox, "generation 2");
    c.connection->sendLine(R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})");
    EXPECT_TRUE(c.connection->atEof());
    // The new image connects again and sends exactly the unanswered requests, oldest first.
    auto again = c.app.accept();
    ASSERT_TRUE(again);
    std::vector<std::string> replayed = {requests[0], requests[2]};
    ASSERT_EQ(again->readLines(2), replayed);
    EXPECT_EQ(runningImage(c.helper.pid), c.sandbox.helperPath);
    // Nothing of the old image survives but what it inherited: the new one
    // holds as many pipes (its own wake pipe) and one socket (its own connection).
    EXPECT_EQ(openDescriptors(c.helper.pid), descriptorsBefore);
    again->send(R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
    auto answers = c.helper.readLines(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(idOf(answers[0]), "3");
    EXPECT_EQ(idOf(answers[1]), "1");
    EXPECT_TRUE(c.helper.quietFor(200));
}

// Sends `requests` through the helper, and once Pelno has them all, waiting,
// replaces the helper's executable and tells it that it is outdated.
testing::AssertionResult forwardThenOutdate(Connected& c, const std::vector<std::string>& requests)
{
    for (auto& line : requests) c.helper.sendLine(line);
    if (c.connection->readLines(requests.size(), 10000) != requests)
        return testing::AssertionFailure() << "Pelno did not get the requests as sent";
    replaceExecutable(c.sandbox, "generation 2");
    c.connection->sendLine(R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})");
    return testing::AssertionSuccess();
}

TEST(Handover, RequestTooLongToReplayIsAnsweredAndTheRestAreReplayed)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    // No environment holds a line of 2 MiB: it cannot cross the exec, and
    // must not stop the others from crossing it.
    std::vector<std::string> requests = {
        requestLine("1", "tools/call"),
        requestLine("2", "tools/call", R"({"name":"x","arguments":{"text":")" + std::string(2 << 20, 'a') + "\"}}"),
        requestLine("3", "ping")};
    ASSERT_TRUE(forwardThenOutdate(c, requests));
    auto gone = c.helper.readLine();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(isGoneReply(*gone, "2", "tools/call")) << *gone;
    auto again = c.app.accept();
    ASSERT_TRUE(again);
    std::vector<std::string> replayed = {requests[0], requests[2]};
    EXPECT_EQ(again->readLines(2), replayed);
    EXPECT_EQ(runningImage(c.helper.pid), c.sandbox.helperPath);
    EXPECT_TRUE(c.helper.quietFor(200));
}

// A request line longer than 1 KiB is not copied when it is read: its
// entry points into the input buffer until that buffer is reused. Whether
// the buffer was reused before the handover or not, the line replayed must
// be the line sent, byte for byte.
TEST(Handover, LongWaitingRequestsAreReplayedExactlyWhateverCameAfterThem)
{
    struct Case {
        const char* name;
        size_t size;       // bytes of text in the waiting request's params
        int linesAfter;    // notifications read (and the input buffer reused) before the handover
    };
    const Case cases[] = {
        {"just over the copied length, nothing after", 1100, 0},
        {"just over the copied length, buffer reused", 1100, 3},
        {"longer than one read, nothing after", 70000, 0},
        {"longer than one read, buffer reused", 70000, 2},
        {"mid-size, many lines after", 20000, 200},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Connected c;
        ASSERT_TRUE(c.connection);
        // Each byte of the text differs from its neighbours, so bytes
        // overwritten or moved show in the replayed line.
        std::string text;
        for (size_t k = 0; k < row.size; k++) text += char('a' + k % 23);
        std::vector<std::string> requests = {
            requestLine("1", "tools/call", R"({"name":"x","arguments":{"text":")" + text + "\"}}"),
            requestLine("2", "ping")};
        for (auto& line : requests) c.helper.sendLine(line);
        ASSERT_EQ(c.connection->readLines(2, 10000), requests);
        std::string notice = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"n":")" +
                             std::string(300, 'z') + "\"}}";
        for (int k = 0; k < row.linesAfter; k++) c.helper.sendLine(notice);
        if (row.linesAfter > 0) {
            ASSERT_EQ(c.connection->readLines(size_t(row.linesAfter), 10000).size(), size_t(row.linesAfter));
        }

        replaceExecutable(c.sandbox, "generation 2");
        c.connection->sendLine(R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})");
        auto again = c.app.accept();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->readLines(2, 10000), requests);
        EXPECT_EQ(runningImage(c.helper.pid), c.sandbox.helperPath);
    }
}

// Waiting requests longer than one environment string may be on Linux
// (128 KiB), up to nearly the longest a handover replays: whether the
// restart replays them or fails and answers them as lost, each is
// answered once, by Pelno or here.
TEST(Handover, WaitingRequestsOfEverySizeAreAnsweredOnceAcrossTheHandover)
{
    for (size_t size : {size_t(200) << 10, (size_t(1) << 20) - 4096}) {
        SCOPED_TRACE(std::to_string(size) + " bytes of text");
        Connected c;
        ASSERT_TRUE(c.connection);
        std::vector<std::string> requests = {
            requestLine("1", "ping"),
            requestLine("2", "tools/call", R"({"name":"x","arguments":{"text":")" + std::string(size, 'a') + "\"}}"),
            requestLine("3", "ping")};
        ASSERT_TRUE(forwardThenOutdate(c, requests));
        auto again = c.app.accept();
        ASSERT_TRUE(again);
        std::map<std::string, int> answers;
        for (auto& line : again->readLines(3, 3000)) {
            auto message = parseMessage(line);
            ASSERT_TRUE(message && message->isRequest()) << line.substr(0, 200);
            ASSERT_TRUE(again->sendLine(R"({"jsonrpc":"2.0","id":)" + message->id + R"(,"result":{}})"));
        }
        while (auto line = c.helper.readLine(1000)) {
            auto message = parseMessage(*line);
            ASSERT_TRUE(message && message->hasId) << *line;
            answers[message->id]++;
        }
        EXPECT_EQ(answers, (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}}));
    }
}

TEST(Handover, FailedRestartAnswersHandedOverRequestsAndRetries)
{
    Sandbox sandbox;
    Helper helper(sandbox);
    helper.sendLine(requestLine("0", "ping"));  // start-up, and with it the first stamp, is over
    ASSERT_TRUE(helper.readLine());
    replaceExecutable(sandbox, "not runnable", false);
    helper.send(requestLine("1", "tools/call") + "\n" + R"({"jsonrpc":"2.0","method":"notifications/x"})" "\n" +
                R"({"jsonrpc":"2.0","id":"r","result":{}})" "\n" + requestLine("2", "ping") + "\n" +
                R"({"jsonrpc":"2.0","id":9,"met)");
    // Requests get gone replies in order; the notification and the
    // assistant's own response get nothing.
    auto gone = helper.readLines(2);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_TRUE(isGoneReply(gone[0], "1", "tools/call")) << gone[0];
    EXPECT_TRUE(isGoneReply(gone[1], "2", "ping")) << gone[1];
    EXPECT_TRUE(helper.quietFor(150));

    // The incomplete line survived; completing it retries the restart, which fails again.
    helper.send(R"(hod":"ping"})" "\n");
    auto retried = helper.readLine();
    ASSERT_TRUE(retried);
    EXPECT_TRUE(isGoneReply(*retried, "9", "ping")) << *retried;

    // Once a runnable file is back, the next line restarts into it.
    replaceExecutable(sandbox, "generation 3");
    helper.sendLine(requestLine("10", "ping"));
    EXPECT_EQ(helper.readLine(), R"({"jsonrpc":"2.0","id":10,"result":{}})");
    EXPECT_EQ(runningImage(helper.pid), sandbox.helperPath);
}

TEST(Handover, NewImageLaunchesTheApplicationWithoutHandoverVariables)
{
    Sandbox sandbox;
    // A strict application answers the replayed call only because the new
    // image's connection begins with the session's initialize, which the old
    // image handed over with the rest.
    Helper helper(sandbox, {sandbox.simOptions("--strict")});  // preference off: nothing launched yet
    helper.sendLine(requestLine("0", "initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                                   R"("clientInfo":{"name":"updated","version":"1"}})"));
    ASSERT_TRUE(helper.readLine());
    sandbox.setPreference("<true/>");
    replaceExecutable(sandbox, "generation 2");
    helper.send(requestLine("1", "tools/call", R"({"name":"echo","arguments":{"text":"after the update"}})") +
                "\n" R"({"jsonrpc":"2.0","id":2,)");
    // The restarted helper launches the application at start-up and replays the call to it.
    EXPECT_EQ(helper.readLine(15000),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"after the update"}]}})");
    EXPECT_EQ(logLines(sandbox, "env"),
              std::vector<std::string>{"env PELNO_MCP_REPLAY=unset PELNO_MCP_PARTIAL=unset "
                                       "PELNO_MCP_LISTED_OFFLINE=unset PELNO_MCP_INITIALIZE=unset"});
    EXPECT_EQ(logLines(sandbox, "client"),
              std::vector<std::string>{R"(client {"clientInfo":{"name":"updated","version":"1"},"capabilities":{}})"});
    helper.send(R"("method":"ping"})" "\n");
    EXPECT_EQ(helper.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// Replaced while not connected, after it gave the offline tool list: once
// the application listens, the old helper leaves the connection to the
// updated one, and the updated one tells the assistant to list the tools
// again, once, as the old one would have.
TEST(Handover, UpdatedHelperConnectsAndAnnouncesTheOfflineList)
{
    Sandbox sandbox;
    Helper helper(sandbox);
    helper.sendLine(requestLine("1", "tools/list"));
    auto offline = helper.readLine();
    ASSERT_TRUE(offline);
    EXPECT_TRUE(isOfflineReply(*offline, "1", "tools/list")) << *offline;
    replaceExecutable(sandbox, "generation 2");
    FakeApp app(sandbox.socketPath);
    auto byOld = app.accept(2500);
    ASSERT_TRUE(byOld) << "not found within 2.5 s";
    EXPECT_TRUE(byOld->atEof());
    auto byNew = app.accept(3000);
    ASSERT_TRUE(byNew);
    EXPECT_EQ(runningImage(helper.pid), sandbox.helperPath);
    EXPECT_EQ(helper.readLine().value_or("<none>"), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    EXPECT_TRUE(helper.quietFor(1500));
    helper.sendLine(requestLine("2", "tools/list"));
    EXPECT_EQ(byNew->readLine(), requestLine("2", "tools/list"));
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace
