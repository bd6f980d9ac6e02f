// Updates under load: many requests waiting, lines too long for the
// environment, lines of every size while the input buffer grows, and the
// environment a newer or older helper hands over. However the handover goes
// (the new image replays a request, or the exec fails and the old image
// answers it as lost), each request waiting at that moment gets exactly one
// answer, and the helper survives.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base64.h"
#include "harness.h"
#include "json.h"

namespace {

using namespace std::chrono;

const std::string outdated = R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})";
const std::string listChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

std::string runningImage(pid_t pid)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Text whose bytes differ from their neighbours, so that bytes moved or
// written over show in a line that carries it.
std::string varied(size_t size, char seed = 'a')
{
    std::string text(size, ' ');
    for (size_t k = 0; k < size; k++) text[k] = char(seed + k % 23);
    return text;
}

// The start of a tool call whose text argument follows, and the end that closes it.
std::string callHead(const std::string& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"x","arguments":{"text":")";
}
const std::string callTail = R"("}}})";

// A tool call of about `size` bytes in all.
std::string callOfSize(const std::string& id, size_t size, char seed = 'a')
{
    std::string head = callHead(id);
    return head + varied(size > head.size() + callTail.size() ? size - head.size() - callTail.size() : 1, seed) +
           callTail;
}

std::string emptyResult(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }

std::string keyOf(const std::string& line)
{
    auto message = parseMessage(line);
    return message && message->hasId ? message->idKey : std::string();
}

// A short description of a line that may be megabytes long.
std::string brief(const std::string& line)
{
    if (line.size() <= 160) return line;
    return line.substr(0, 120) + "... (" + std::to_string(line.size()) + " bytes) ..." + line.substr(line.size() - 30);
}

// Lines compared one by one, the first difference described briefly.
testing::AssertionResult sameLines(const std::vector<std::string>& got, const std::vector<std::string>& expected)
{
    for (size_t i = 0; i < std::min(got.size(), expected.size()); i++)
        if (got[i] != expected[i])
            return testing::AssertionFailure() << "line " << i << " is " << brief(got[i]) << "\n  expected "
                                               << brief(expected[i]);
    if (got.size() != expected.size())
        return testing::AssertionFailure() << got.size() << " lines instead of " << expected.size();
    return testing::AssertionSuccess();
}

// Pelno after the update: accepts every connection the helper makes from
// now on, answers each request it receives with an empty result, and keeps
// every line it received for the test to check.
class AnsweringApp {
public:
    explicit AnsweringApp(FakeApp& app) : app(app), thread([this] { run(); }) {}
    ~AnsweringApp() { stop(); }
    void stop()
    {
        finished = true;
        if (thread.joinable()) thread.join();
    }
    std::vector<std::string> received()
    {
        std::lock_guard guard(lock);
        return lines;
    }

private:
    struct Link {
        AppConnection connection;
        size_t searched = 0;
    };
    void run()
    {
        std::vector<Link> links;
        while (!finished) {
            std::vector<pollfd> fds{{app.fd, POLLIN, 0}};
            for (auto& link : links) fds.push_back({link.connection.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents) {
                if (auto more = app.accept(0)) links.push_back({std::move(*more)});
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (!fds[i].revents) continue;
                Link& link = links[i - 1];
                char buffer[65536];
                ssize_t n = read(link.connection.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    link.connection.close();
                    continue;
                }
                std::string& pending = link.connection.pending;
                pending.append(buffer, size_t(n));
                std::string replies;
                size_t feed;
                while ((feed = pending.find('\n', link.searched)) != std::string::npos) {
                    std::string line = pending.substr(0, feed);
                    pending.erase(0, feed + 1);
                    link.searched = 0;
                    auto message = parseMessage(line);
                    if (message && message->isRequest()) replies += emptyResult(message->id) + "\n";
                    std::lock_guard guard(lock);
                    lines.push_back(std::move(line));
                }
                link.searched = pending.size();
                link.connection.send(replies);
            }
            std::erase_if(links, [](const Link& link) { return link.connection.fd < 0; });
        }
    }

    FakeApp& app;
    std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<bool> finished{false};
    std::thread thread;
};

// The helper's answers by id key until each of `keys` has one or the
// deadline passes; then a moment more, in which no further answer may come.
std::map<std::string, std::vector<std::string>> answersTo(Helper& helper, const std::set<std::string>& keys,
                                                          milliseconds timeout)
{
    std::map<std::string, std::vector<std::string>> answers;
    auto deadline = steady_clock::now() + timeout;
    size_t answered = 0;
    while (answered < keys.size() && steady_clock::now() < deadline) {
        auto line = helper.readLine(int(duration_cast<milliseconds>(deadline - steady_clock::now()).count()) + 1);
        if (!line) break;
        auto& list = answers[keyOf(*line)];
        list.push_back(*line);
        if (list.size() == 1 && keys.count(keyOf(*line))) answered++;
    }
    while (auto line = helper.readLine(300)) answers[keyOf(*line)].push_back(*line);
    return answers;
}

class Updates : public testing::TestWithParam<StreamKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, Updates, testing::Values(StreamKind::pipes, StreamKind::socketPairs),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// Some 1,600 requests arrive in one write and wait together, with long
// calls among short pings, so that the long lines still lie in the input
// buffer, with many reads' worth of lines after them, when the handover
// collects them. When they fit in the environment the new image replays
// them all, in order; when they do not, the exec fails and the old image
// answers every one of them as lost, and goes on.
TEST_P(Updates, ManyWaitingRequestsAreEachAnsweredOnceAcrossTheUpdate)
{
    struct Case {
        const char* name;
        std::vector<size_t> calls;  // sizes of the calls after the first ping
        bool fits;                  // the lines fit in one environment string
    };
    const Case cases[] = {
        {"a call of 1,100 bytes", {1100}, true},
        {"four calls of 40,000 bytes", {40000, 40000, 40000, 40000}, false},
        {"four calls of 50 KiB", {50 << 10, 50 << 10, 50 << 10, 50 << 10}, false},
    };
    auto check = [&](const Case& row) {
        Connected c(Streams{GetParam()});
        ASSERT_TRUE(c.connection);
        std::vector<std::string> requests = {requestLine("0", "ping")};
        for (size_t size : row.calls)
            requests.push_back(callOfSize(std::to_string(requests.size()), size, char('a' + requests.size())));
        for (int i = 0; i < 1600; i++) requests.push_back(requestLine(std::to_string(requests.size()), "ping"));
        std::string burst;
        for (auto& line : requests) burst += line + "\n";
        ASSERT_TRUE(c.helper.send(burst));
        ASSERT_TRUE(sameLines(c.connection->readLines(requests.size(), 10000), requests))
            << "forwarded before the update";

        replaceExecutable(c.sandbox, "generation 2");
        c.connection->sendLine(outdated);
        c.connection->close();
        std::set<std::string> keys;
        for (auto& line : requests) keys.insert(keyOf(line));
        if (row.fits) {
            auto again = c.app.accept(10000);
            ASSERT_TRUE(again) << "the new image did not connect";
            auto replayed = again->readLines(requests.size(), 10000);
            EXPECT_TRUE(sameLines(replayed, requests)) << "replayed by the new image";
            std::string replies;
            for (auto& line : replayed) replies += emptyResult(idOf(line)) + "\n";
            ASSERT_TRUE(again->send(replies));
        }
        auto answers = answersTo(c.helper, keys, seconds(10));
        for (auto& line : requests) {
            std::string id = idOf(line), method = parseMessage(line)->method;
            auto& list = answers[keyOf(line)];
            EXPECT_EQ(list.size(), 1u) << "answers to id " << id;
            if (list.size() == 1 && row.fits) {
                EXPECT_EQ(list[0], emptyResult(id)) << brief(list[0]);
            } else if (list.size() == 1) {
                EXPECT_TRUE(isGoneReply(list[0], id, method)) << brief(list[0]);
            }
        }
        EXPECT_EQ(answers.size(), keys.size()) << "answers to ids that were never asked";
        if (row.fits) return;

        // The old image goes on: with Pelno gone, a ping gets the offline
        // answer (or, if it still catches a connection ending, a gone one).
        c.app.stop();
        ASSERT_TRUE(c.helper.sendLine(requestLine("\"after\"", "ping")));
        auto after = c.helper.readLine(5000);
        ASSERT_TRUE(after) << "no answer after the failed update";
        EXPECT_TRUE(isOfflineReply(*after, "\"after\"", "ping") || isGoneReply(*after, "\"after\"", "ping"))
            << *after;
        c.helper.closeInput();
        EXPECT_EQ(c.helper.waitExit(), 0) << "the helper did not end cleanly";
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}
// A request longer than 1 MiB is never replayed: at the handover it gets a
// gone reply, which must be valid JSON carrying its id however the id is
// spelled, while the short request beside it crosses to the new image.
TEST_P(Updates, RequestOverOneMiBGetsAValidGoneReplyAndTheRestCross)
{
    struct Case {
        const char* name;
        std::string id;
        std::string method;
        size_t size;
    };
    const Case cases[] = {
        {"string id, tool call", R"("huge")", "tools/call", (1 << 20) + (100 << 10)},
        {"number id, tool call", "77", "tools/call", (1 << 20) + (100 << 10)},
        {"string id, other method", R"("big ping")", "ping", (1 << 20) + 10},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Connected c(Streams{GetParam()});
        ASSERT_TRUE(c.connection);
        std::string huge = requestLine(row.id, row.method, R"({"text":")" + varied(row.size) + "\"}");
        std::vector<std::string> requests = {huge, requestLine(R"("p")", "ping")};
        for (auto& line : requests) ASSERT_TRUE(c.helper.sendLine(line));
        ASSERT_TRUE(sameLines(c.connection->readLines(2, 10000), requests));

        replaceExecutable(c.sandbox, "generation 2");
        c.connection->sendLine(outdated);
        c.connection->close();
        auto gone = c.helper.readLine(10000);
        ASSERT_TRUE(gone) << "no gone reply";
        EXPECT_TRUE(isGoneReply(*gone, row.id, row.method)) << brief(*gone);
        EXPECT_NE(gone->find("\"id\":" + row.id + ","), std::string::npos) << brief(*gone);
        auto again = c.app.accept(10000);
        ASSERT_TRUE(again) << "the new image did not connect";
        EXPECT_EQ(again->readLine(5000).value_or("<none>"), requests[1]);
        EXPECT_FALSE(again->readLine(300)) << "more than the short request was replayed";
        again->sendLine(emptyResult(R"("p")"));
        EXPECT_EQ(c.helper.readLine().value_or("<none>"), emptyResult(R"("p")"));
        EXPECT_TRUE(c.helper.quietFor(300)) << "more than one answer";
        EXPECT_EQ(runningImage(c.helper.pid), c.sandbox.helperPath);
    }
}

// Requests of every size class wait while a long line makes the input
// buffer grow and move, and an unfinished line follows: the lines that
// still lay in the old block must come through the move unchanged. Each
// waiting request is answered once (replayed and answered by Pelno, or a
// gone reply where the environment cannot carry it), and the unfinished
// line, once the assistant completes it, reaches Pelno whole. Replayed
// lines travel in one environment string, which Linux caps at 128 KiB:
// where they do not fit, the restart fails, they get their gone replies,
// and the next line starts the update again.
TEST_P(Updates, WaitingLinesOfEverySizeSurviveAGrowingInputBuffer)
{
    const size_t oneMiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<size_t> waiting;  // sizes of the waiting calls
        size_t growth;                // a notification this long makes the buffer grow
        size_t unfinished;            // bytes of the unfinished call sent before the update
    };
    const Case cases[] = {
        {"under 1 KiB", {200, 900}, 3 * oneMiB, 2000},
        {"up to 128 KiB", {2000, 100 << 10}, 3 * oneMiB, 2000},
        {"over 128 KiB", {200 << 10}, 3 * oneMiB, 2000},
        {"over 1 MiB", {oneMiB + (64 << 10), 300}, 3 * oneMiB, 2000},
        {"every class", {300, 100 << 10, 200 << 10, oneMiB + (64 << 10)}, 5 * oneMiB, 2000},
        {"every class, a long unfinished line", {300, 60 << 10, 200 << 10, oneMiB + 10}, 5 * oneMiB, 60 << 10},
    };
    // One row; its ASSERTs end the row, not the table.
    auto check = [&](const Case& row) {
        Connected c(Streams{GetParam()});
        ASSERT_TRUE(c.connection);
        std::vector<std::string> waiting;
        for (size_t i = 0; i < row.waiting.size(); i++)
            waiting.push_back(callOfSize("\"w" + std::to_string(i) + "\"", row.waiting[i], char('a' + i)));
        std::string burst;
        for (auto& line : waiting) burst += line + "\n";
        ASSERT_TRUE(c.helper.send(burst));
        ASSERT_TRUE(sameLines(c.connection->readLines(waiting.size(), 20000), waiting));
        std::string growth = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"pad":")" +
                             varied(row.growth, 'g') + "\"}}";
        ASSERT_TRUE(c.helper.send(growth + "\n", 20000));
        ASSERT_EQ(c.connection->readLine(20000).value_or("").size(), growth.size());

        std::string head = callHead(R"("tail")") + varied(row.unfinished, 'A');
        ASSERT_TRUE(c.helper.send(head, 20000));
        ASSERT_TRUE(c.helper.inputTaken()) << "the helper did not read the unfinished line";

        replaceExecutable(c.sandbox, "generation 2");
        c.connection->sendLine(outdated);
        // The rest of the line goes out once this connection is over: a
        // line completed while it lasts is sent on it, and gets its gone
        // reply when the write fails.
        ASSERT_EQ(shutdown(c.connection->fd, SHUT_WR), 0);
        ASSERT_TRUE(c.connection->atEof()) << "the helper kept the connection after the outdated notice";
        c.connection->close();
        AnsweringApp app(c.app);
        // The rest of the unfinished line, and one more request after it.
        std::string tail = head + callTail;
        ASSERT_TRUE(c.helper.send(callTail + "\n" + requestLine(R"("last")", "ping") + "\n", 20000))
            << "the helper no longer takes its input after the update";

        std::set<std::string> keys = {keyOf(tail), keyOf(requestLine(R"("last")", "ping"))};
        for (auto& line : waiting) keys.insert(keyOf(line));
        auto answers = answersTo(c.helper, keys, seconds(30));
        app.stop();
        std::vector<std::string> received = app.received();
        std::map<std::string, int> timesReceived;
        for (auto& line : received) timesReceived[keyOf(line)]++;

        for (auto& line : waiting) {
            std::string id = idOf(line);
            auto& list = answers[keyOf(line)];
            EXPECT_EQ(list.size(), 1u) << "answers to " << id;
            if (list.empty()) continue;
            int times = timesReceived[keyOf(line)];
            EXPECT_LE(times, 1) << id << " was replayed more than once";
            if (line.size() > oneMiB) {
                EXPECT_EQ(times, 0) << id << ", longer than 1 MiB, was replayed";
            }
            if (times == 1) {
                EXPECT_EQ(list[0], emptyResult(id)) << id << " was replayed, yet answered by the helper: " << brief(list[0]);
                bool same = std::find(received.begin(), received.end(), line) != received.end();
                EXPECT_TRUE(same) << id << " was replayed changed";
            } else {
                EXPECT_TRUE(isGoneReply(list[0], id, "tools/call")) << id << " got " << brief(list[0]);
            }
        }
        // Where the waiting lines fit the environment the restart succeeds,
        // and the new image takes the rest of the line. Where they do not,
        // the rest may already have been read when the restart failed: the
        // completed line was then among those it carried, and is answered
        // as lost with them; otherwise it starts the update again, which
        // succeeds now.
        size_t replayed = 0;
        for (size_t size : row.waiting) replayed += size <= oneMiB ? size + 1 : 0;
        bool fits = replayed < (128 << 10);
        ASSERT_EQ(answers[keyOf(tail)].size(), 1u) << "answers to the line unfinished at the update";
        const std::string& answer = answers[keyOf(tail)][0];
        if (fits || timesReceived[keyOf(tail)] > 0) {
            EXPECT_EQ(timesReceived[keyOf(tail)], 1) << "the line unfinished at the update did not reach Pelno once";
            EXPECT_TRUE(std::find(received.begin(), received.end(), tail) != received.end())
                << "the line unfinished at the update did not reach Pelno whole";
            EXPECT_EQ(answer, emptyResult(R"("tail")")) << brief(answer);
        } else {
            EXPECT_TRUE(isGoneReply(answer, R"("tail")", "tools/call")) << brief(answer);
        }
        EXPECT_EQ(answers[keyOf(requestLine(R"("last")", "ping"))].size(), 1u) << "answers to the last ping";
        EXPECT_EQ(answers.size(), keys.size()) << "answers to ids that were never asked";
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

// The environment an older or newer helper hands over, written out here as
// that helper writes it: the lines to replay joined by line feeds, the
// unfinished line in base64, and the flag for an assistant that got the
// offline tool list. A helper started with it sends the lines to Pelno in
// order, the unfinished one completed by the first bytes of its input, and
// tells the assistant to list the tools again exactly once when flagged.
TEST_P(Updates, HandedOverEnvironmentIsReadAsTheFormatSays)
{
    const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"n":1}})";
    const std::string list = R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})";
    const std::string longCall = callOfSize(R"("long")", 100 << 10);
    const std::string nine = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
    // {"jsonrpc":"2.0","id":"caf and the first byte of é: the input completes the character.
    const std::string partialCafe = "eyJqc29ucnBjIjoiMi4wIiwiaWQiOiJjYWbD";
    const std::string cafeRest = "\xA9\",\"method\":\"ping\"}\n";
    const std::string cafe = "{\"jsonrpc\":\"2.0\",\"id\":\"caf\xC3\xA9\",\"method\":\"ping\"}";
    // {"jsonrpc":"2.0","id":"part","met
    const std::string partialPart = "eyJqc29ucnBjIjoiMi4wIiwiaWQiOiJwYXJ0IiwibWV0";
    const std::string partRest = "hod\":\"tools/call\",\"params\":{\"name\":\"x\"}}\n";
    const std::string part = R"({"jsonrpc":"2.0","id":"part","method":"tools/call","params":{"name":"x"}})";
    // Unfinished lines whose beginning crosses in the environment (a
    // variable holds at most 128 KiB on Linux) and whose rest arrives on
    // the input: over 128 KiB in all, and over 4 MiB, so that the input's
    // buffer grows under the handed-over bytes.
    const std::string bigCall = callOfSize(R"("big")", 200 << 10, 'b');
    const std::string hugeCall = callOfSize(R"("huge")", 6 << 20, 'c');
    const size_t handedOver = 64 << 10;

    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string input;                  // sent once the helper runs
        std::vector<std::string> pelnoGets;  // in this order
        bool listedOffline;
    };
    const Case cases[] = {
        {"short lines", {"PELNO_MCP_REPLAY=" + ping1 + "\n" + progress + "\n" + list}, nine + "\n",
         {ping1, progress, list, nine}, false},
        {"short lines, offline list given", {"PELNO_MCP_REPLAY=" + ping1 + "\n" + list, "PELNO_MCP_LISTED_OFFLINE=1"},
         nine + "\n", {ping1, list, nine}, true},
        {"a long line", {"PELNO_MCP_REPLAY=" + ping1 + "\n" + longCall + "\n" + list}, nine + "\n",
         {ping1, longCall, list, nine}, false},
        {"a long line, offline list given",
         {"PELNO_MCP_REPLAY=" + longCall, "PELNO_MCP_LISTED_OFFLINE=1"}, nine + "\n", {longCall, nine}, true},
        {"partial line cut inside a character", {"PELNO_MCP_REPLAY=" + ping1, "PELNO_MCP_PARTIAL=" + partialCafe},
         cafeRest + nine + "\n", {ping1, cafe, nine}, false},
        {"partial line alone, offline list given", {"PELNO_MCP_PARTIAL=" + partialPart, "PELNO_MCP_LISTED_OFFLINE=1"},
         partRest, {part}, true},
        {"everything", {"PELNO_MCP_REPLAY=" + list + "\n" + longCall, "PELNO_MCP_PARTIAL=" + partialPart,
                        "PELNO_MCP_LISTED_OFFLINE=1"},
         partRest + nine + "\n", {list, longCall, part, nine}, true},
        {"a partial line completed past 128 KiB",
         {"PELNO_MCP_REPLAY=" + ping1, "PELNO_MCP_PARTIAL=" + base64Encode(bigCall.substr(0, handedOver))},
         bigCall.substr(handedOver) + "\n" + nine + "\n", {ping1, bigCall, nine}, false},
        {"a partial line completed past 4 MiB", {"PELNO_MCP_PARTIAL=" + base64Encode(hugeCall.substr(0, handedOver))},
         hugeCall.substr(handedOver) + "\n" + nine + "\n", {hugeCall, nine}, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Sandbox sandbox;
        FakeApp app(sandbox.socketPath);
        Helper helper(sandbox, row.environment, std::nullopt, {}, Streams{GetParam()});
        auto connection = app.accept();
        ASSERT_TRUE(connection) << "the helper did not connect";
        ASSERT_TRUE(helper.send(row.input));
        auto got = connection->readLines(row.pelnoGets.size(), 10000);
        EXPECT_TRUE(sameLines(got, row.pelnoGets));
        EXPECT_FALSE(connection->readLine(200)) << "Pelno got more than was handed over and sent";
        std::set<std::string> keys;
        std::string replies;
        for (auto& line : got) {
            auto message = parseMessage(line);
            if (!message || !message->isRequest()) continue;
            keys.insert(message->idKey);
            replies += emptyResult(message->id) + "\n";
        }
        ASSERT_TRUE(connection->send(replies));
        auto answers = answersTo(helper, keys, seconds(10));
        for (auto& key : keys) EXPECT_EQ(answers[key].size(), 1u) << "answers to " << key;
        // Lines without an id: the notice to list the tools again, and nothing else.
        std::vector<std::string> notices = answers.count("") ? answers[""] : std::vector<std::string>{};
        EXPECT_EQ(notices, row.listedOffline ? std::vector<std::string>{listChanged} : std::vector<std::string>{});
        answers.erase("");
        EXPECT_EQ(answers.size(), keys.size()) << "answers to ids never asked";
    }
}

}  // namespace
