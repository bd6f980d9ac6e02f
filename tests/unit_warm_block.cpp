// The block kept warm after a long line: a buffer that grows takes it with
// its bytes intact, one that a long line made large gives it back, it passes
// between threads whole, and it is freed once its time is up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "input_buffer.h"
#include "warm_block.h"

namespace {

using namespace std::chrono;

// Frees whatever an earlier test left kept, so that each starts with none.
void forgetWarmBlock() { free(takeWarmBlock(0).data); }

// A block of `size` bytes from malloc, each byte a function of its offset and `seed`.
WarmBlock patterned(size_t size, unsigned seed)
{
    auto* data = static_cast<char*>(malloc(size));
    for (size_t i = 0; i < size; i += 4096) data[i] = char(i / 4096 + seed);
    return {data, size};
}

// True when the first `size` bytes of `data` are those patterned(_, seed) wrote.
bool hasPattern(const char* data, size_t size, unsigned seed)
{
    for (size_t i = 0; i < size; i += 4096)
        if (data[i] != char(i / 4096 + seed)) return false;
    return true;
}

TEST(WarmBlock, TakenOnlyWhenLargeEnoughAndKeptOnlyUpToItsLimit)
{
    forgetWarmBlock();
    keepWarm(patterned(8 << 20, 1));
    EXPECT_EQ(takeWarmBlock((8 << 20) + 1).data, nullptr) << "a block smaller than asked for";
    WarmBlock taken = takeWarmBlock(5 << 20);
    ASSERT_NE(taken.data, nullptr);
    EXPECT_EQ(taken.capacity, size_t(8) << 20);
    EXPECT_TRUE(hasPattern(taken.data, taken.capacity, 1)) << "the block's bytes changed while it was kept";
    EXPECT_EQ(warmBlockSize(), 0u) << "a block taken is no longer kept";
    free(taken.data);

    // Of two blocks the larger is kept; one over the limit is not kept at all.
    keepWarm(patterned(6 << 20, 2));
    keepWarm(patterned(12 << 20, 3));
    keepWarm(patterned(4 << 20, 4));
    EXPECT_EQ(warmBlockSize(), size_t(12) << 20);
    keepWarm(patterned(warmBlockLimit + 4096, 5));
    EXPECT_EQ(warmBlockSize(), size_t(12) << 20);
    forgetWarmBlock();
}

TEST(WarmBlock, FreedOnceItsTimeIsUp)
{
    forgetWarmBlock();
    auto keptAt = steady_clock::now();
    keepWarm(patterned(20 << 20, 6));
    auto deadline = keptAt + warmBlockTime + seconds(5);
    while (warmBlockSize() != 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(warmBlockSize(), 0u) << "still kept 5 s after its time";
    EXPECT_GE(steady_clock::now() - keptAt, warmBlockTime) << "freed before its time";
}

// As a writer thread gives back its chunk's block and the main thread's
// input then grows into it: the buffer's own bytes move into the block, and
// a buffer that gives it back keeps its few bytes.
TEST(WarmBlock, PassesBetweenThreadsThroughTheBuffers)
{
    forgetWarmBlock();
    const size_t large = 32 << 20;
    for (int round = 0; round < 4; round++) {
        std::thread giver([&] {
            Buffer chunk;
            ASSERT_TRUE(reserveBuffer(chunk, large));
            memset(chunk.data, 'w', large);
            chunk.size = 3;
            shrinkBuffer(chunk);
            EXPECT_LT(chunk.capacity, large) << "the block was not given back";
            EXPECT_EQ(std::string(chunk.data, chunk.size), "www");
            freeBuffer(chunk);
        });
        giver.join();
        EXPECT_GE(warmBlockSize(), large);
        Buffer input;
        const size_t had = 3 << 20;
        ASSERT_TRUE(reserveBuffer(input, had));
        for (size_t i = 0; i < had; i++) input.data[i] = char('a' + i % 23);
        input.size = had;
        ASSERT_TRUE(reserveBuffer(input, had + readSize + (2 << 20)));
        EXPECT_GE(input.capacity, large) << "the growing buffer did not take the kept block";
        EXPECT_EQ(warmBlockSize(), 0u);
        bool same = true;
        for (size_t i = 0; i < had; i++) same = same && input.data[i] == char('a' + i % 23);
        EXPECT_TRUE(same) << "the buffer's bytes changed as it took the block";
        memset(input.data + had, 'x', input.capacity - had);  // all of it is the buffer's to use
        freeBuffer(input);
    }
    forgetWarmBlock();
}

}  // namespace
