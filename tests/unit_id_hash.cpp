// The waiting table's hash is keyed with a secret drawn by each process:
// ids crafted to collide in an unkeyed hash (here the multiply-xorshift
// hash the table once used) spread like any others, and no one can craft
// them against a key they cannot see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "id_hash.h"

namespace {

const uint64_t multiplier = 0x9E3779B97F4A7C15ull;

// One eight-byte step of the unkeyed hash: a bijection of the state mixed
// with the block, which is what makes its collisions cheap to build.
uint64_t unkeyedStep(uint64_t hash, uint64_t word)
{
    hash = (hash ^ word) * multiplier;
    return hash ^ hash >> 29;
}

// The unkeyed hash of a whole key.
uint64_t unkeyedHash(const std::string& key)
{
    uint64_t hash = key.size();
    size_t at = 0;
    for (; at + 8 <= key.size(); at += 8) {
        uint64_t word;
        memcpy(&word, key.data() + at, 8);
        hash = unkeyedStep(hash, word);
    }
    uint64_t rest = 0;
    memcpy(&rest, key.data() + at, key.size() - at);
    hash = (hash ^ rest) * multiplier;
    return hash ^ hash >> 32;
}

// A byte that may stand in a JSON string as it is.
bool plain(uint8_t byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; }

uint64_t wordOf(const std::string& bytes)
{
    uint64_t word;
    memcpy(&word, bytes.data(), 8);
    return word;
}

// 2^links string ids whose keys {"id":"..."} all share one unkeyed hash: from
// the state after the key's first block, each link is a pair of 16-byte
// pieces that lead to the same state, and any choice of pieces chains.
std::vector<std::string> collidingIds(int links)
{
    std::mt19937_64 random(7);
    auto plainBytes = [&](size_t count) {
        std::string bytes;
        while (bytes.size() < count) {
            uint8_t byte = uint8_t(random());
            if (plain(byte)) bytes.push_back(char(byte));
        }
        return bytes;
    };
    // {"id":"a fills the first block; every key has the same length, which seeds the hash.
    const size_t keySize = 7 + 1 + 16 * size_t(links) + 2;
    uint64_t state = unkeyedStep(keySize, wordOf("{\"id\":\"a"));
    std::vector<std::string> ids = {"a"};
    for (int link = 0; link < links; link++) {
        std::string first = plainBytes(8), second, other;
        uint64_t after = unkeyedStep(state, wordOf(first));
        for (;;) {
            other = plainBytes(8);
            uint64_t difference = after ^ unkeyedStep(state, wordOf(other));
            // A second block that cancels the difference, plain on both sides.
            second.clear();
            for (int i = 0; i < 8; i++) {
                uint8_t delta = uint8_t(difference >> (8 * i));
                for (int byte = 0x20; byte < 0x7F && second.size() == size_t(i); byte++)
                    if (plain(uint8_t(byte)) && plain(uint8_t(byte ^ delta))) second.push_back(char(byte));
                if (second.size() != size_t(i) + 1) break;
            }
            if (second.size() == 8) break;
        }
        std::string otherSecond = second;
        uint64_t difference = after ^ unkeyedStep(state, wordOf(other));
        for (int i = 0; i < 8; i++) otherSecond[size_t(i)] = char(uint8_t(second[size_t(i)]) ^ uint8_t(difference >> (8 * i)));
        state = unkeyedStep(after, wordOf(second));
        std::vector<std::string> longer;
        for (const std::string& id : ids) {
            longer.push_back(id + first + second);
            longer.push_back(id + other + otherSecond);
        }
        ids = std::move(longer);
    }
    return ids;
}

std::string keyOf(const std::string& id) { return "{\"id\":\"" + id + "\"}"; }

TEST(IdHash, IdsCraftedAgainstAnUnkeyedHashSpread)
{
    std::vector<std::string> ids = collidingIds(14);
    ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 16384u);
    std::set<uint64_t> unkeyed;
    for (const std::string& id : ids) unkeyed.insert(unkeyedHash(keyOf(id)));
    ASSERT_EQ(unkeyed.size(), 1u) << "the crafted ids must collide in the unkeyed hash";

    drawIdHashKey();
    std::set<size_t> keyed;
    std::unordered_map<std::string, int, IdKeyHash> table;  // as the waiting table is made
    for (const std::string& id : ids) {
        keyed.insert(IdKeyHash{}(keyOf(id)));
        table.try_emplace(keyOf(id));
    }
    EXPECT_GE(keyed.size(), ids.size() - 2);
    // No bucket holds a long chain to walk.
    size_t longest = 0;
    for (size_t bucket = 0; bucket < table.bucket_count(); bucket++) longest = std::max(longest, table.bucket_size(bucket));
    EXPECT_LE(longest, 16u);
}

// Each process draws its own key: what one process hashes alike, another
// does not, so nothing learnt from one run helps against the next.
TEST(IdHash, EachProcessDrawsItsOwnKey)
{
    auto hashInChild = [] {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        pid_t child = fork();
        if (child == 0) {
            drawIdHashKey();
            size_t hash = IdKeyHash{}(std::string("{\"id\":1}"));
            _exit(write(ends[1], &hash, sizeof hash) == sizeof hash ? 0 : 1);
        }
        close(ends[1]);
        size_t hash = 0;
        EXPECT_EQ(read(ends[0], &hash, sizeof hash), ssize_t(sizeof hash));
        close(ends[0]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return hash;
    };
    size_t first = hashInChild(), second = hashInChild();
    EXPECT_NE(first, second);
    // Equal keys still hash alike within a process.
    EXPECT_EQ(IdKeyHash{}(std::string("{\"id\":\"x\"}")), IdKeyHash{}(std::string_view("{\"id\":\"x\"}")));
}

}  // namespace
