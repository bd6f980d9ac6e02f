// The block kept warm after a long line, and the thread that frees it once
// its time is up.
#include <condition_variable>
#include <cstdlib>
#include <pthread.h>

#include "thread_safety.h"
#include "warm_block.h"

namespace {

using Clock = std::chrono::steady_clock;

// A leaf lock: see warm_block.h for its order.
Mutex keeping;
// A block was kept (its deadline moved). Never destroyed: the freeing
// thread waits on it until the process ends, and a process that ends by
// exit, as a test does, would wait for that thread forever in its destructor.
std::condition_variable& keptChanged = *new std::condition_variable;
WarmBlock kept GUARDED_BY(keeping);
// When the kept block is freed unless taken first.
Clock::time_point keptUntil GUARDED_BY(keeping);

// The freeing thread: frees the kept block once its deadline has passed,
// and otherwise waits for one to be kept or for its deadline. It waits on
// a condition of its own, so no other thread's wait (the main thread's for
// input, a reader's in recv, a writer's for its next chunk) has to be
// bounded for the block to go.
void* freeWhenDue(void*)
{
    for (;;) {
        WarmBlock due;
        {
            Guard guard(keeping);
            while (!kept.data || Clock::now() < keptUntil) {
                if (!kept.data) keeping.wait(keptChanged);
                else keeping.waitUntil(keptChanged, keptUntil);
            }
            due = kept;
            kept = WarmBlock{};
        }
        free(due.data);
    }
}

// Starts the freeing thread, detached; false when it could not be started.
bool startFreeing()
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    // It only waits and frees: a small stack is plenty, sanitizer builds included.
    bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_attr_setstacksize(&attributes, 256 << 10) == 0 &&
                   pthread_create(&thread, &attributes, freeWhenDue, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

WarmBlock takeWarmBlock(size_t capacity)
{
    Guard guard(keeping);
    if (!kept.data || kept.capacity < capacity) return WarmBlock{};
    WarmBlock taken = kept;
    kept = WarmBlock{};
    // The freeing thread's deadline is gone with the block; it learns so at
    // its next wake-up, with nothing to free.
    return taken;
}

void keepWarm(WarmBlock block)
{
    // Started once, by the first block kept; the helper's threads may race
    // here, and a static's initialisation is made once for all of them.
    static const bool freeing = startFreeing();
    WarmBlock unkept = block;
    if (freeing && block.capacity <= warmBlockLimit) {
        Guard guard(keeping);
        if (block.capacity >= kept.capacity) {
            unkept = kept;
            kept = block;
        }
        keptUntil = Clock::now() + warmBlockTime;
        keptChanged.notify_all();
    }
    free(unkept.data);
}

size_t warmBlockSize()
{
    Guard guard(keeping);
    return kept.capacity;
}
