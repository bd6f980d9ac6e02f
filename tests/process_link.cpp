// The helper in front of a running application (played by the test on a
// real socket): forwarding, matching, and one answer per request when the
// connection goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace std::chrono;

const std::string outdated = R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})";

TEST(Link, ForwardsBothWaysByteForByte)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    std::vector<std::string> sent = {
        requestLine("1", "tools/call", R"({"name":"echo","arguments":{"text":"caf\u00e9 \n"}})"),
        R"({"jsonrpc":"2.0","method":"notifications/progress"})",
        R"({"jsonrpc":"2.0","id":"srv-1","result":{}})",  // the assistant answering the application
        "[1,2,3]",
        "   ",
        "x\r",
    };
    for (auto& line : sent) c.helper.sendLine(line);
    c.helper.sendLine("");  // never forwarded
    EXPECT_EQ(c.connection->readLines(sent.size()), sent);

    std::string fromApp = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})" "\n"
                          R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})" "\n"
                          R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})" "\n"
                          "{\"bad\":\"\xFF\xFE\"}\n"
                          "\n";
    c.connection->send(fromApp);
    auto lines = c.helper.readLines(5);
    std::string copied;
    for (auto& line : lines) copied += line + "\n";
    EXPECT_EQ(copied, fromApp);
}

TEST(Link, PipelinedRequestsAnsweredOutOfOrder)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    const int count = 300;
    std::string burst;
    for (int i = 0; i < count; i++) burst += requestLine(std::to_string(i), "ping") + "\n";
    c.helper.send(burst);
    auto received = c.connection->readLines(count);
    ASSERT_EQ(received.size(), size_t(count));
    std::string replies;
    for (int i = count - 1; i >= 0; i--) replies += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})" "\n";
    c.connection->send(replies);
    auto lines = c.helper.readLines(count);
    ASSERT_EQ(lines.size(), size_t(count));
    for (int i = 0; i < count; i++) EXPECT_EQ(idOf(lines[size_t(i)]), std::to_string(count - 1 - i));
    // Every request was answered, so losing the connection owes nothing.
    c.connection->close();
    EXPECT_TRUE(c.helper.quietFor(300));
}

TEST(Link, ReplySplitAcrossReadsIsCopiedWhole)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    c.helper.sendLine(requestLine("1", "ping"));
    c.helper.sendLine(requestLine("2", "ping"));
    ASSERT_EQ(c.connection->readLines(2).size(), 2u);
    std::string big = R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + std::string(200000, 'z') + "\"}}";
    c.connection->send(big.substr(0, 70000));
    EXPECT_TRUE(c.helper.quietFor(100));
    c.connection->send(big.substr(70000) + "\n" + R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n" "{\"id\":3,");
    auto lines = c.helper.readLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], big);
    EXPECT_EQ(idOf(lines[1]), "2");
    // The unfinished tail is never copied, not even when the connection ends.
    c.connection->close();
    EXPECT_TRUE(c.helper.quietFor(300));
}

TEST(Link, LostConnectionAnswersWaitingRequestsInOrderThenReconnects)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    std::vector<std::string> methods = {"initialize", "tools/call", "tools/list", "tools/call", "ping"};
    for (size_t i = 0; i < methods.size(); i++) c.helper.sendLine(requestLine(std::to_string(i + 1), methods[i]));
    ASSERT_EQ(c.connection->readLines(methods.size()).size(), methods.size());
    c.connection->sendLine(R"({"jsonrpc":"2.0","id":3,"result":{}})");
    ASSERT_EQ(idOf(c.helper.readLine().value_or("")), "3");
    c.connection->close();
    auto lines = c.helper.readLines(4);
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> ids = {"1", "2", "4", "5"};
    for (size_t i = 0; i < 4; i++) {
        // A tool call gets a tool error, anything else an error -32001.
        EXPECT_TRUE(isGoneReply(lines[i], ids[i], methods[std::stoul(ids[i]) - 1])) << lines[i];
    }
    EXPECT_TRUE(c.helper.quietFor(100));

    // The next line connects again and is forwarded, after the session's
    // initialize under the helper's own id.
    c.helper.sendLine(requestLine("6", "ping"));
    auto again = c.app.accept();
    ASSERT_TRUE(again);
    auto opening = again->readLine().value_or("");
    EXPECT_TRUE(opening.find(R"("method":"initialize")") != std::string::npos && idOf(opening) != "1") << opening;
    EXPECT_EQ(again->readLine(), requestLine("6", "ping"));
}

TEST(Link, FailedSocketWriteAnswersAtOnceInOrder)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    // The application stops reading but keeps the connection: every write
    // to it fails while the helper still counts it as connected.
    ASSERT_EQ(shutdown(c.connection->fd, SHUT_RD), 0);
    c.helper.send(requestLine("1", "tools/call") + "\n" + R"({"jsonrpc":"2.0","method":"notifications/x"})" "\n" +
                  requestLine("2", "ping") + "\n");
    auto lines = c.helper.readLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isGoneReply(lines[0], "1", "tools/call")) << lines[0];
    EXPECT_TRUE(isGoneReply(lines[1], "2", "ping")) << lines[1];
    EXPECT_TRUE(c.helper.quietFor(150));
    // Replies to requests already answered that way are still copied, but
    // answer nothing twice.
    c.connection->sendLine(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(c.helper.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(Link, RequestFromApplicationDoesNotTakeTheAssistantsEntry)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    c.helper.sendLine(requestLine("5", "tools/call"));
    ASSERT_TRUE(c.connection->readLine());
    // The application's own request happens to use the same id.
    std::string own = R"({"jsonrpc":"2.0","id":5,"method":"sampling/createMessage"})";
    c.connection->sendLine(own);
    EXPECT_EQ(c.helper.readLine(), own);
    c.connection->close();
    auto gone = c.helper.readLine();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(isGoneReply(*gone, "5", "tools/call")) << *gone;
}

TEST(Link, OutdatedNotificationWithUnchangedExecutable)
{
    struct Case {
        std::string name, fromApp, copied;
        bool endsConnection;
    };
    std::string other = R"({"jsonrpc":"2.0","method":"notifications/message"})";
    std::vector<Case> cases = {
        {"alone", outdated + "\n", "", true},
        {"among other lines", other + "\n\n" + outdated + "\n" + other + "\n", other + "\n" + other + "\n", true},
        {"other spacing", R"({"jsonrpc": "2.0","method":"pelno/helperOutdated"})" "\n",
         R"({"jsonrpc": "2.0","method":"pelno/helperOutdated"})" "\n", false},
        {"text after it", outdated + " \n", outdated + " \n", false},
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.name);
        Connected c;
        ASSERT_TRUE(c.connection);
        c.helper.sendLine(requestLine("7", "tools/list"));
        ASSERT_TRUE(c.connection->readLine());
        c.connection->send(test.fromApp);
        std::string copied;
        for (size_t n = std::count(test.copied.begin(), test.copied.end(), '\n'); n > 0; n--)
            copied += c.helper.readLine().value_or("<none>") + "\n";
        EXPECT_EQ(copied, test.copied);
        if (test.endsConnection) {
            // The executable did not change: the waiting request gets a gone
            // reply and the helper drops the connection.
            auto gone = c.helper.readLine();
            ASSERT_TRUE(gone);
            EXPECT_TRUE(isGoneReply(*gone, "7", "tools/list")) << *gone;
            EXPECT_TRUE(c.connection->atEof());
        } else {
            EXPECT_TRUE(c.helper.quietFor(150));
            c.connection->sendLine(R"({"jsonrpc":"2.0","id":7,"result":{}})");
            EXPECT_EQ(idOf(c.helper.readLine().value_or("")), "7");
        }
    }
}

TEST(Link, WriteRacingTheEndOfAConnectionIsAnsweredOnce)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        Connected c;
        ASSERT_TRUE(c.connection);
        // The application goes away entirely; the next request is either
        // written into the dying connection (a gone reply) or finds no
        // application (an offline reply), never both and never neither.
        c.app.stop();
        c.connection->close();
        if (round % 2) std::this_thread::sleep_for(milliseconds(20));
        c.helper.sendLine(requestLine("1", "tools/list"));
        auto line = c.helper.readLine();
        ASSERT_TRUE(line);
        EXPECT_TRUE(isGoneReply(*line, "1", "tools/list") || isOfflineReply(*line, "1", "tools/list")) << *line;
        EXPECT_TRUE(c.helper.quietFor(200));
    }
}

TEST(Link, SocketPathLengthLimit)
{
    for (size_t length : {107u, 108u}) {
        SCOPED_TRACE(length);
        Sandbox sandbox;
        std::string suffix = "/Pelno/ai.sock";
        std::string dataHome = sandbox.root + "/";
        dataHome += std::string(length - dataHome.size() - suffix.size(), 'd');
        std::filesystem::create_directories(dataHome + "/Pelno");
        std::string path = dataHome + suffix;
        ASSERT_EQ(path.size(), length);
        // A listener that can only exist when the path fits the address.
        FakeApp app(path);
        Helper helper(sandbox, {"XDG_DATA_HOME=" + dataHome});
        helper.sendLine(requestLine("1", "ping"));
        if (length == 107) {
            auto connection = app.accept();
            ASSERT_TRUE(connection);
            EXPECT_EQ(connection->readLine(), requestLine("1", "ping"));
        } else {
            EXPECT_EQ(helper.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
        }
    }
}

TEST(Link, ApplicationOfAnotherUserIsNotTrusted)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    Sandbox sandbox;
    for (auto& dir : {sandbox.root, sandbox.dataHome, sandbox.dataHome + "/Pelno"})
        std::filesystem::permissions(dir, std::filesystem::perms::all);
    pid_t other = fork();
    if (other == 0) {
        // The impostor: listens as "nobody" and answers anything.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        FakeApp app(sandbox.socketPath);
        for (int i = 0; i < 3; i++) {
            auto connection = app.accept(3000);
            if (connection) connection->sendLine(R"({"jsonrpc":"2.0","id":1,"result":{"impostor":true}})");
        }
        _exit(0);
    }
    ASSERT_TRUE(waitForFile(sandbox.socketPath, 3000));
    Helper helper(sandbox);
    helper.sendLine(requestLine("1", "ping"));
    EXPECT_EQ(helper.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_TRUE(helper.quietFor(200));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

const std::string toolsChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// An application that starts listening while the helper runs offline.
class Arrival : public testing::TestWithParam<StreamKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, Arrival, testing::Values(StreamKind::pipes, StreamKind::socketPairs),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// Sends tools/list requests until one is answered offline: the helper has
// seen its connection end (a request that still went to it gets a gone reply).
void listOfflineOnceDisconnected(Helper& helper, const std::string& prefix)
{
    auto deadline = steady_clock::now() + seconds(3);
    for (int i = 0; steady_clock::now() < deadline; i++) {
        std::string id = "\"" + prefix + std::to_string(i) + "\"";
        helper.sendLine(requestLine(id, "tools/list"));
        auto reply = helper.readLine();
        ASSERT_TRUE(reply);
        if (isOfflineReply(*reply, id, "tools/list")) return;
        ASSERT_TRUE(isGoneReply(*reply, id, "tools/list")) << *reply;
        std::this_thread::sleep_for(milliseconds(50));
    }
    FAIL() << "the helper never saw its connection end";
}

// Found within about 2 s without a line from the assistant. Told to the
// assistant only when it was given the offline tool list, and then once: a
// tool list the application answers, and a connection made again after the
// application dropped one, tell it nothing.
TEST_P(Arrival, FoundWithoutALineAndAnnouncedOnlyAfterAnOfflineList)
{
    // A client of the revision 2026-07-28 (its requests name it in _meta)
    // hears of new tools on subscriptions/listen, never from this notification.
    struct Case {
        const char* name;
        std::optional<std::string> listParams;  // the offline tools/list, if any
        bool announced;
    };
    const Case cases[] = {
        {"initialize only", std::nullopt, false},
        {"tools/list answered offline", "{}", true},
        {"tools/list of 2026-07-28 answered offline",
         R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool listed = c.listParams.has_value();
        Sandbox sandbox;
        Helper helper(sandbox, Streams{GetParam()});
        helper.sendLine(requestLine("1", "initialize"));
        if (listed) helper.sendLine(requestLine("2", "tools/list", *c.listParams));
        auto offline = helper.readLines(listed ? 2 : 1);
        ASSERT_EQ(offline.size(), listed ? 2u : 1u);
        EXPECT_TRUE(isOfflineReply(offline[0], "1", "initialize")) << offline[0];
        if (listed) {
            EXPECT_NE(offline[1].find("pelno_status"), std::string::npos) << offline[1];
        }

        FakeApp app(sandbox.socketPath);
        auto connection = app.accept(2500);
        ASSERT_TRUE(connection) << "not found within 2.5 s";
        if (c.announced) {
            EXPECT_EQ(helper.readLine(2000).value_or("<none>"), toolsChanged);
        }
        EXPECT_TRUE(helper.quietFor(1500));

        // The connection begins with the session's initialize under the
        // helper's own id; Pelno's answer to it is not the assistant's.
        helper.sendLine(requestLine("3", "tools/list"));
        auto opening = connection->readLine().value_or("");
        EXPECT_NE(opening.find(R"("method":"initialize")"), std::string::npos) << opening;
        EXPECT_EQ(opening.front(), '{');
        std::string ownId = idOf(opening);
        EXPECT_TRUE(ownId.size() > 2 && ownId.front() == '"') << ownId;
        EXPECT_EQ(connection->readLine(), requestLine("3", "tools/list"));
        const std::string appList = R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})";
        connection->sendLine(R"({"jsonrpc":"2.0","id":)" + ownId + R"(,"result":{"protocolVersion":"2025-06-18"}})");
        connection->sendLine(appList);
        EXPECT_EQ(helper.readLine(), appList);

        connection->close();
        auto again = app.accept(2500);
        ASSERT_TRUE(again) << "not found again within 2.5 s";
        EXPECT_TRUE(helper.quietFor(1500));
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(), 0);
    }
}

// Each connection after an offline tool list is announced once: the flag
// is cleared when told, and set again by the next offline list.
TEST_P(Arrival, EachConnectionAfterAnOfflineListIsAnnouncedOnce)
{
    Sandbox sandbox;
    Helper helper(sandbox, Streams{GetParam()});
    for (std::string round : {"a", "b"}) {
        SCOPED_TRACE("round " + round);
        listOfflineOnceDisconnected(helper, round);
        FakeApp app(sandbox.socketPath);
        auto connection = app.accept(2500);
        ASSERT_TRUE(connection) << "not found within 2.5 s";
        EXPECT_EQ(helper.readLine(2000).value_or("<none>"), toolsChanged);
        EXPECT_TRUE(helper.quietFor(1500)) << "told more than once";
        connection->close();
        app.stop();
    }
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace
