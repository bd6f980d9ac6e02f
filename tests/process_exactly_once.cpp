// Thousands of requests while the application answers out of order, drops
// the connection at random moments and comes back: every request must get
// exactly one answer, and nothing else may appear on standard output.
#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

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

}  // namespace
