// The lock rules in a form the compiler checks: Clang's thread-safety
// attributes (built with -Wthread-safety, see PELNO_THREAD_SAFETY in
// CMakeLists.txt), a mutex that carries them, and a scoped hold of it.
// Other compilers see no attributes and the same mutex.
//
// std::mutex is not annotated in libstdc++, so the analysis would not know
// that std::lock_guard takes it; Mutex and Guard say so, and compile to the
// same calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
public:
    // Takes the mutex, waiting for it.
    void lock() ACQUIRE() { mutex.lock(); }
    // Gives the mutex back.
    void unlock() RELEASE() { mutex.unlock(); }
    // Waits until `condition` is signalled, with the mutex released meanwhile
    // and held again on return; the caller holds it. Wake-ups can be spurious,
    // so the caller waits in a loop over its condition.
    void wait(std::condition_variable& condition) REQUIRES(this)
    {
        // std::condition_variable wants a std::unique_lock: it is lent the
        // mutex the caller already holds, and takes none of its own, so
        // the caller's hold is the same before and after.
        std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
        condition.wait(held);
        held.release();
    }
    // Waits as `wait` does, until `deadline` at the latest.
    template <typename Clock, typename Duration>
    void waitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(this)
    {
        std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
        condition.wait_until(held, deadline);
        held.release();
    }

private:
    std::mutex mutex;
};

// Holds a Mutex for the rest of the scope, as std::lock_guard does.
class SCOPED_CAPABILITY Guard {
public:
    explicit Guard(Mutex& mutex) ACQUIRE(mutex) : held(mutex) { mutex.lock(); }
    ~Guard() RELEASE() { held.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Mutex& held;
};
