// The waiting table is open addressing with entries moved back on removal:
// ids that share a home slot, or whose runs wrap past the table's end,
// must each stay findable through any order of registrations, answers,
// cancellations and reuses of ids; the table grows and shrinks with what
// waits; and the ids and lines an entry gives back are exactly the
// request's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bridge.h"
#include "id_hash.h"
#include "json.h"

namespace {

std::string keyOf(const std::string& id) { return R"({"id":)" + id + "}"; }

std::string request(const std::string& id, const std::string& padding = "")
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"p":")" + padding + R"("}})";
}

// A connection taken as the current one, with no reader; the test ends it.
struct Connection {
    int sockets[2] = {-1, -1};
    Connection()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0) takeConnection(sockets[0]);
    }
    ~Connection()
    {
        // Still current unless the test ended it, which closed it.
        if (currentConnection() == sockets[0]) close(sockets[0]);
        close(sockets[1]);
        resetWaiting();
    }
};

// Registers the requests of `lines` as one batch on `fd`, writing nothing.
void registerBatch(int fd, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        auto message = parseMessage(line);
        ASSERT_TRUE(message && message->isRequest()) << line;
        ASSERT_TRUE(queueRequest(line, *message));
    }
    sendToConnection(fd, "", false);
}

// Ids (numbers) whose keys share the home slot `home` of a table of 256
// slots, the smallest there is.
std::vector<std::string> idsAtHome(size_t home, size_t count)
{
    std::vector<std::string> ids;
    for (int n = 1; ids.size() < count && n < 1000000; n++) {
        std::string id = std::to_string(n);
        if ((uint32_t(IdKeyHash{}(keyOf(id))) & 255) == home) ids.push_back(id);
    }
    return ids;
}

TEST(WaitingTable, CollidingIdsStayFindableThroughEveryChange)
{
    // Runs that share a home slot, and runs that wrap from the last slot
    // to the first, with a few other ids among them.
    std::vector<std::string> ids;
    for (size_t home : {size_t(7), size_t(254), size_t(255), size_t(0)})
        for (const std::string& id : idsAtHome(home, 6)) ids.push_back(id);
    ids.insert(ids.end(), {R"("a")", R"("b")", "[1,2]", R"({"k":1})"});
    ASSERT_EQ(ids.size(), 28u);

    // Random changes held against a plain model, within one table size
    // (fewer than 128 wait at once).
    std::mt19937 random(12345);
    std::map<std::string, std::string> model;  // key -> line last registered
    Connection connection;
    int fd = connection.sockets[0];
    for (int step = 0; step < 4000; step++) {
        const std::string& id = ids[random() % ids.size()];
        std::string key = keyOf(id);
        switch (random() % 3) {
        case 0: {  // registered, taking the place of a request with the same id
            std::string line = request(id, std::to_string(step));
            registerBatch(fd, {line});
            model[key] = line;
            break;
        }
        case 1:
            takeAnswered({key});
            model.erase(key);
            break;
        case 2:
            forgetCancelled(key);
            model.erase(key);
            break;
        }
        ASSERT_EQ(waitingCount(), model.size()) << "step " << step;
        for (const std::string& other : ids)
            ASSERT_EQ(isWaiting(keyOf(other)), model.count(keyOf(other)) > 0) << "step " << step << ", id " << other;
    }
    EXPECT_EQ(waitingTableSlots(), 256u);

    // What is left is handed over with the lines registered last, oldest first.
    endConnection(fd, true);
    std::vector<std::string> lines = takeHandedOverLines();
    std::map<std::string, std::string> handed;
    for (const std::string& line : lines) handed[parseMessage(line)->idKey] = line;
    EXPECT_EQ(handed, model);
    EXPECT_EQ(lines.size(), model.size());
}

TEST(WaitingTable, GrowsWithABurstAndShrinksAfterIt)
{
    Connection connection;
    int fd = connection.sockets[0];
    std::vector<std::string> burst, keys;
    for (int n = 0; n < 20000; n++) {
        burst.push_back(request(std::to_string(n)));
        keys.push_back(keyOf(std::to_string(n)));
    }
    registerBatch(fd, burst);
    EXPECT_EQ(waitingCount(), 20000u);
    EXPECT_GE(waitingTableSlots(), 40000u);
    for (const std::string& key : keys) ASSERT_TRUE(isWaiting(key)) << key;

    // Answered; the lines go back to the main thread at its next
    // registration, which shrinks the table.
    takeAnswered(keys);
    EXPECT_EQ(waitingCount(), 0u);
    registerBatch(fd, {request("\"after\"")});
    EXPECT_EQ(waitingTableSlots(), 256u);
    EXPECT_TRUE(isWaiting(keyOf("\"after\"")));
    EXPECT_LE(lineCopies(), 4096u + 1) << "a burst left its line copies behind";
}

// The numbers from `from` up to `to` (excluded), or down when `to` is lower.
std::vector<int> numbers(int from, int to)
{
    std::vector<int> list;
    for (int n = from; n != to; n += from < to ? 1 : -1) list.push_back(n);
    return list;
}

TEST(WaitingTable, AnswersInAnyOrderTakeExactlyTheirOwnEntries)
{
    // An answer is looked for first where the entry after the one answered
    // last lies: in order or not, across growth and reused ids, each must
    // take its own entry and no other, and one for an id never asked none.
    struct Step {
        bool registers;        // registers these ids as one batch, or answers them one by one
        std::vector<int> ids;  // negative: an id never asked
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<int> lateOnes, others;
    for (int n = 0; n < 300; n++) (n % 7 == 3 ? lateOnes : others).push_back(n);
    std::vector<Case> cases = {
        {"in order, the table grown", {{true, numbers(0, 600)}, {false, numbers(0, 600)}}},
        {"reversed", {{true, numbers(0, 300)}, {false, numbers(299, -1)}}},
        {"in order with some late", {{true, numbers(0, 300)}, {false, others}, {false, lateOnes}}},
        {"answered while others register",
         {{true, numbers(0, 50)}, {false, numbers(0, 30)}, {true, numbers(50, 100)}, {false, numbers(30, 80)},
          {true, numbers(100, 700)}, {false, numbers(80, 700)}}},
        {"ids reused while waiting", {{true, numbers(0, 100)}, {true, numbers(0, 50)}, {false, numbers(0, 100)}}},
        {"ids never asked among them",
         {{true, numbers(0, 20)}, {false, {0, -1, 1, 2, -2, -3, 3}}, {false, numbers(4, 20)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        int fd = connection.sockets[0];
        std::set<std::string> model;
        for (const Step& step : c.steps) {
            if (step.registers) {
                std::vector<std::string> lines;
                for (int n : step.ids) {
                    lines.push_back(request(std::to_string(n)));
                    model.insert(keyOf(std::to_string(n)));
                }
                registerBatch(fd, lines);
                continue;
            }
            for (int n : step.ids) {
                std::string key = keyOf(n < 0 ? "\"never " + std::to_string(n) + "\"" : std::to_string(n));
                takeAnswered({key});
                model.erase(key);
                ASSERT_FALSE(isWaiting(key)) << key;
                ASSERT_EQ(waitingCount(), model.size()) << key;
            }
            for (const std::string& key : model) ASSERT_TRUE(isWaiting(key)) << key;
        }
        EXPECT_EQ(waitingCount(), 0u);
    }
}

TEST(WaitingTable, GivesBackEachIdAndLineExactly)
{
    // The id's original text is what a gone reply echoes; its key is what
    // a reply is matched by. Ids of every length, inline or not, spelt
    // canonically or not.
    struct Case {
        std::string id;   // as the request spells it
        std::string key;  // the id key a reply to it has
    };
    std::string longNumber(300, '7');
    std::string longString = "\"" + std::string(50, 'x') + "\"";
    std::vector<Case> cases = {
        {"1", keyOf("1")},
        {R"("n\u0069ne")", keyOf(R"("nine")")},
        {R"("\u0041\u0042\u0043\u0044\u0045\u0046\u0047\u0048\u0049")", keyOf(R"("ABCDEFGHI")")},
        {"\"0123456789abcdef0123456789abcdef0123\"", keyOf("\"0123456789abcdef0123456789abcdef0123\"")},
        {longNumber, keyOf(longNumber)},
        {longString, keyOf(longString)},
        {R"("\u0078)" + std::string(60, 'y') + "\"", keyOf("\"x" + std::string(60, 'y') + "\"")},
    };
    Connection connection;
    int fd = connection.sockets[0];
    std::vector<std::string> lines, ids;
    for (const Case& c : cases) {
        lines.push_back(request(c.id, std::string(c.id.size() % 5 * 400, 'p')));
        ids.push_back(c.id);
    }
    lines.push_back(request("99", std::string(2000, 'q')));  // a copy too long to keep for reuse
    ids.push_back("99");
    registerBatch(fd, lines);
    for (const Case& c : cases) EXPECT_TRUE(isWaiting(c.key)) << c.id;
    endConnection(fd, true);
    EXPECT_EQ(handedOverIds(), ids);
    EXPECT_EQ(takeHandedOverLines(), lines);
}

}  // namespace
