// The sender thread's wake-up: producers (host threads, initialization, flush) call notify()
// after they made work visible; the sender sleeps in sleep() when it finds none.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace gorse {
namespace logger {

// Wakes the sender thread when work arrives while it sleeps. The sender announces its sleep,
// re-checks for work, then waits; a producer that finds it asleep signals once.
class SenderWake {
public:
    SenderWake();
    // Any thread, after making work visible. Costs a system call only when the sender sleeps.
    void notify();
    // Sender thread: sleeps up to timeoutMs (INFINITE allowed) unless hasWork() is true after the
    // sleep was announced. True when woken by notify().
    template <typename HasWork>
    bool sleep(DWORD timeoutMs, HasWork hasWork) {
        // A store of one variable followed by a load of others (the queues, in hasWork) is only
        // ordered by seq_cst on both sides: notify() publishes work, then issues a seq_cst fence
        // and reads sleeping_. Either the producer sees sleeping_ true and signals, or this
        // thread's hasWork() sees the work; acquire/release alone would allow both to miss.
        sleeping_.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (hasWork()) {
            sleeping_.store(false, std::memory_order_seq_cst);
            return true;
        }
        DWORD result = WaitForSingleObject(event_, timeoutMs);
        sleeping_.store(false, std::memory_order_seq_cst);
        return result == WAIT_OBJECT_0;
    }
    // Counts how often the sender actually waited (for the benchmark's idle figure).
    uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }
    void countSleep() { sleeps_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<bool> sleeping_{false};
    std::atomic<uint64_t> sleeps_{0};
    HANDLE event_;  // auto-reset
};

SenderWake& senderWake();

}  // namespace logger
}  // namespace gorse
