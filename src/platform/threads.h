// A small thread toolkit: a recursive Win32 mutex, a condition variable made of a semaphore, an
// event and SignalObjectAndWait, and a thread base that owns one Win32 thread. The sender thread
// does not use it (it owns its Win32 thread plainly, see pipeline/log_sender.h); the toolkit is
// kept as its own tested piece. Condition and Thread operations are called with the object's own Mutex held.
#pragma once

#include <windows.h>

#include <cstdint>

namespace gorse {
namespace logger {
namespace threads {

// Recursive (Win32 semantics). Throws HResultError when the mutex cannot be made.
class Mutex {
public:
    Mutex();
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();

protected:
    HANDLE nativeHandle() const { return *handle_; }

private:
    HANDLE* handle_;
};

// A condition bound to its own base Mutex: wait, signal and broadcast are called with it held.
// Wake-ups may be spurious; callers re-check their predicate.
class Condition : public Mutex {
public:
    Condition();
    ~Condition() override;

    // Releases the mutex and waits in one step; timeoutMs below 1 waits without limit. False when
    // the wait timed out. The mutex is held again on return.
    bool wait(int32_t timeoutMs);
    void signal();
    void broadcast();

private:
    struct State {
        int32_t waiters = 0;
        bool wasBroadcast = false;
        CRITICAL_SECTION waitersLock;
        HANDLE queueSemaphore = nullptr;
        HANDLE waitersDone = nullptr;
    };
    State* state_;
};

// One Win32 thread whose body is run(). Start and stop are left to the derived class, which
// guards stopRequested, running and the record with the Mutex.
class Thread : private Condition {
public:
    Thread() = default;
    ~Thread() override;

protected:
    struct Record {
        DWORD threadId = 0;
        HANDLE handle = nullptr;
    };

    // Holds the thread's Mutex for the enclosing block.
    class Guard {
    public:
        explicit Guard(Thread& thread) : thread_(thread) { thread_.lock(); }
        ~Guard() { thread_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Thread& thread_;
    };

    using Condition::broadcast;
    using Condition::lock;
    using Condition::signal;
    using Condition::unlock;
    using Condition::wait;

    // The thread body; its result is the thread's exit code.
    virtual DWORD run() = 0;
    // Creates the thread with run() as its body; false (and no record) when Windows refuses.
    bool createThread();
    // Waits without limit for the thread to end, closes its handle and frees the record.
    // Called without the mutex held, so the ending thread can take it.
    void joinThread();

    bool stopRequested = false;
    bool running = false;
    Record* record = nullptr;

private:
    static DWORD WINAPI threadProc(LPVOID parameter);
};

}  // namespace threads
}  // namespace logger
}  // namespace gorse
