// Thousands of requests while the application answers out of order, drops
// the connection at random moments and comes back: every request must get
// exactly one answer, and nothing else may appear on standard output.
#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "json.h"

namespace {

using namespace std::chrono;

// Request ids of several JSON types; some strings use an escape that the
// application answers in another spelling of the same string.
std::string idFor(int i)
{
    switch (i % 6) {
    case 0: return std::to_string(i);
    case 1: return "\"s" + std::to_string(i) + "\"";
    case 2: return "\"u\\u0041" + std::to_string(i) + "\"";
    case 3: return std::to_string(i) + "e400";
    case 4: return "-" + std::to_string(i) + ".5";
    default: return "{\"n\":" + std::to_string(i) + "}";
    }
}

// Every third request is a tool call, the others pings.
std::string methodFor(int i) { return i % 3 ? "ping" : "tools/call"; }

// The application's spelling of an id in its reply.
std::string replyId(const std::string& id)
{
    if (id.rfind("\"u\\u0041", 0) == 0) return "\"uA" + id.substr(8);
    return id;
}

std::string keyOf(const std::string& line)
{
    auto message = parseMessage(line);
    return message && message->hasId ? message->idKey : std::string("<no id: ") + line + ">";
}

TEST(ExactlyOnce, ChaoticApplication)
{
    const int total = 3000;
    unsigned seed = unsigned(system_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sandbox sandbox;
    std::atomic<bool> calm{false}, finished{false};

    std::thread app([&] {
        std::mt19937 random(seed);
        std::optional<FakeApp> listener(std::in_place, sandbox.socketPath);
        std::optional<AppConnection> connection;
        std::vector<std::string> pending;  // ids received and not yet answered
        auto pausedUntil = steady_clock::now();
        bool firstQuit = true;
        while (!finished) {
            if (!connection) {
                if (!listener && steady_clock::now() >= pausedUntil) listener.emplace(sandbox.socketPath);
                if (listener) connection = listener->accept(10);
                else std::this_thread::sleep_for(milliseconds(2));
                continue;
            }
            auto line = connection->readLine(2);
            if (line) {
                auto message = parseMessage(*line);
                if (message && message->hasId && message->methodIsText) pending.push_back(message->id);
            }
            if (line && random() % 8 != 0) continue;
            std::shuffle(pending.begin(), pending.end(), random);
            size_t answered = calm ? pending.size() : random() % (pending.size() + 1);
            std::string replies;
            for (size_t i = 0; i < answered; i++)
                replies += R"({"jsonrpc":"2.0","id":)" + replyId(pending[i]) + R"(,"result":{"app":true}})" "\n";
            pending.erase(pending.begin(), pending.begin() + long(answered));
            connection->send(replies);
            if (!calm && random() % 30 == 0) {
                // Quit: unanswered requests are lost, and for a moment no one listens.
                connection.reset();
                pending.clear();
                // The first quit always stays away a while, so that requests
                // also meet an application that is not there at all.
                if (firstQuit || random() % 2) {
                    listener.reset();
                    pausedUntil = steady_clock::now() + milliseconds(firstQuit ? 10 : random() % 20);
                }
                firstQuit = false;
            }
        }
    });

    // The method of each request by its id key, made before any thread reads it.
    std::map<std::string, std::string> methods;
    for (int i = 0; i < total; i++) methods[keyOf(requestLine(idFor(i), methodFor(i)))] = methodFor(i);

    Helper helper(sandbox);
    std::mutex answersLock;
    std::map<std::string, int> answers;  // id key -> times answered
    std::map<std::string, int> kinds;    // who answered, to show the run covered every path
    std::atomic<int> count{0};
    std::thread collector([&] {
        auto deadline = steady_clock::now() + seconds(90);
        while (count < total && steady_clock::now() < deadline) {
            auto line = helper.readLine(1000);
            if (!line) continue;
            std::lock_guard guard(answersLock);
            std::string key = keyOf(*line);
            answers[key]++;
            auto method = methods.find(key);
            std::string id = idOf(*line), of = method == methods.end() ? "" : method->second;
            kinds[line->find("\"app\":true") != std::string::npos ? "application"
                  : isGoneReply(*line, id, of)                  ? "gone"
                  : isOfflineReply(*line, id, of)               ? "offline"
                                                                : "unrecognised"]++;
            count++;
        }
    });

    std::mt19937 random(seed + 1);
    std::vector<std::string> keys;
    for (int i = 0; i < total;) {
        std::string burst;
        for (int n = 1 + int(random() % 40); n > 0 && i < total; n--, i++) {
            std::string line = requestLine(idFor(i), methodFor(i));
            keys.push_back(keyOf(line));
            burst += line + "\n";
        }
        ASSERT_TRUE(helper.send(burst));
        if (random() % 4 == 0) std::this_thread::sleep_for(microseconds(random() % 3000));
    }
    calm = true;
    collector.join();
    EXPECT_TRUE(helper.quietFor(300)) << "more answers than requests";
    finished = true;
    app.join();

    EXPECT_EQ(count.load(), total);
    std::lock_guard guard(answersLock);
    for (auto& key : keys) EXPECT_EQ(answers[key], 1) << key;
    EXPECT_EQ(answers.size(), keys.size());
    // Which of the lost-answer paths a run takes depends on timing; the
    // run must at least have lost some answers and delivered others.
    EXPECT_GT(kinds["application"], 0);
    EXPECT_GT(kinds["gone"] + kinds["offline"], 0);
    EXPECT_EQ(kinds["unrecognised"], 0) << "replies neither from the application nor gone nor offline";
    std::cout << "answered by the application " << kinds["application"] << ", gone " << kinds["gone"]
              << ", offline " << kinds["offline"] << "\n";
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

// One long session: a million pipelined requests (fewer under a sanitizer),
// some cancelled, while Pelno answers everything it receives and closes the
// connection now and then; the helper connects again each time. Every
// request not cancelled is answered exactly once (by Pelno, or as lost, or
// offline while no connection is up), a cancelled one at most once, and the
// helper's memory does not grow with the length of the session.
class LongSession : public testing::TestWithParam<StreamKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, LongSession, testing::Values(StreamKind::pipes, StreamKind::socketPairs),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_P(LongSession, EveryRequestAnsweredOnceWithCancellationsAndReconnections)
{
    const size_t total = underSanitizer ? 100000 : 1000000;
    const size_t slack = 6 << 20;  // resident bytes the session may add after its first tenth
    const std::string head = R"({"jsonrpc":"2.0","id":)";
    auto cancelled = [](size_t i) { return i % 97 == 5; };
    auto cancellation = [&](size_t i) {
        return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(i) +
               "}}\n";
    };
    // A cancellation follows its request at once, two requests later (most
    // likely still waiting), or 5,000 later (long answered).
    auto lag = [](size_t i) -> size_t { return std::array<size_t, 3>{0, 2, 5000}[i / 97 % 3]; };
    // The input in blocks of 20,000 requests.
    std::vector<std::string> blocks;
    std::vector<std::vector<size_t>> cancelAfter(total);
    for (size_t i = 0; i < total; i++) {
        if (cancelled(i) && i + lag(i) < total) cancelAfter[i + lag(i)].push_back(i);
        if (i % 20000 == 0) blocks.emplace_back();
        blocks.back() += head + std::to_string(i) + R"(,"method":"ping"})" "\n";
        for (size_t request : cancelAfter[i]) blocks.back() += cancellation(request);
    }
    cancelAfter.clear();

    Sandbox sandbox;
    FakeApp listener(sandbox.socketPath);
    Helper helper(sandbox, Streams{GetParam()});
    std::atomic<bool> finished{false};
    std::atomic<int> connections{0};
    // Pelno: answers each request as it reads it, and after every 7% to 17%
    // of the lines closes the connection with whatever it has not answered
    // yet, then takes the next connection the helper makes.
    std::thread app([&] {
        std::mt19937 random(7);
        while (!finished) {
            auto connection = listener.accept(100);
            if (!connection) continue;
            connections++;
            size_t left = total / 15 + random() % (total / 10);
            std::string pending;
            while (!finished && left > 0) {
                pollfd ready{connection->fd, POLLIN, 0};
                if (poll(&ready, 1, 100) <= 0) continue;
                char buffer[65536];
                ssize_t n = read(connection->fd, buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, size_t(n));
                std::string replies;
                size_t start = 0, feed;
                while (left > 0 && (feed = pending.find('\n', start)) != std::string::npos) {
                    std::string_view line(pending.data() + start, feed - start);
                    start = feed + 1;
                    left--;
                    if (line.find("\"method\":\"ping\"") == std::string_view::npos) continue;
                    replies.append(line.substr(0, line.find(',', head.size())));
                    replies += ",\"result\":{}}\n";
                }
                pending.erase(0, start);
                if (!connection->send(replies)) break;
            }
        }
    });
    std::atomic<bool> sent{false};
    std::thread writer([&] {
        bool ok = true;
        for (auto& block : blocks) ok = ok && helper.send(block, 60000);
        sent = ok;
    });

    // The assistant: every answer counted by id, parsed where the id must be.
    std::vector<uint8_t> answers(total, 0);
    size_t answeredOnce = 0, owed = 0, gone = 0, unrecognised = 0, strays = 0;
    for (size_t i = 0; i < total; i++) owed += !cancelled(i);
    std::optional<size_t> residentAtTenth;
    std::string pending;
    auto deadline = steady_clock::now() + seconds(150);
    auto account = [&](std::string_view line) {
        size_t id = 0;
        auto [end, error] = std::from_chars(line.data() + std::min(line.size(), head.size()),
                                            line.data() + line.size(), id);
        if (line.rfind(head, 0) != 0 || error != std::errc() || id >= total) {
            strays++;
            return;
        }
        std::string_view rest(end, size_t(line.data() + line.size() - end));
        if (rest != R"(,"result":{}})") (isGoneReply(std::string(line), std::to_string(id), "ping") ? gone : unrecognised)++;
        if (++answers[id] == 1 && !cancelled(id)) answeredOnce++;
    };
    while (answeredOnce < owed && steady_clock::now() < deadline) {
        pollfd ready{helper.out, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[1 << 16];
        ssize_t n = read(helper.out, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, size_t(n));
        size_t start = 0, feed;
        while ((feed = pending.find('\n', start)) != std::string::npos) {
            account(std::string_view(pending.data() + start, feed - start));
            start = feed + 1;
        }
        pending.erase(0, start);
        if (!residentAtTenth && answeredOnce >= owed / 10) residentAtTenth = residentBytes(helper.pid);
    }
    auto residentAtEnd = residentBytes(helper.pid);
    writer.join();
    // Late answers, to cancelled requests or twice to one, would come now.
    while (auto line = helper.readLine(300)) account(*line);
    finished = true;
    app.join();

    EXPECT_TRUE(sent) << "the assistant could not send everything";
    EXPECT_EQ(answeredOnce, owed) << "requests not cancelled that got an answer";
    size_t twice = 0, cancelledTwice = 0;
    for (size_t i = 0; i < total; i++) {
        if (answers[i] > 1) (cancelled(i) ? cancelledTwice : twice)++;
    }
    EXPECT_EQ(twice, 0u) << "requests answered more than once";
    EXPECT_EQ(cancelledTwice, 0u) << "cancelled requests answered more than once";
    EXPECT_EQ(unrecognised, 0u) << "answers neither Pelno's, nor offline, nor gone";
    EXPECT_EQ(strays, 0u) << "lines that answer no request sent";
    EXPECT_GT(connections.load(), 3) << "the session did not reconnect as often as Pelno closed";
    std::cout << "connections " << connections << ", gone replies " << gone << ", resident " << residentAtTenth.value_or(0) << " after the first tenth, " << residentAtEnd.value_or(0) << " at the end\n";
    if (!underSanitizer && residentAtTenth && residentAtEnd) {
        EXPECT_LT(*residentAtEnd, *residentAtTenth + slack)
            << "resident bytes at the end, against " << *residentAtTenth << " after the first tenth";
    }
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace
