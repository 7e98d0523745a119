// A process-wide value published as immutable snapshots. Readers take a shared pointer and read
// it without a lock for as long as one decision needs a consistent view; writers build a whole
// new value and publish it in one step, so a reader sees the old value or the new one, never a
// mix. Writers are serialized, so two updates never lose each other's changes.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "platform/locks.h"

namespace gorse {
namespace logger {

template <typename T>
class Snapshot {
public:
    Snapshot() : value_(std::make_shared<const T>()) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Never null. Any thread.
    std::shared_ptr<const T> current() const {
        SharedLock guard(&publishLock_);
        return value_;
    }

    // For the crash path, which must not wait without limit on a lock its own thread may have
    // left taken (a fault during a publish): tries for about waitMs, then gives up (null; see docs/compatibility.md).
    std::shared_ptr<const T> tryCurrent(DWORD waitMs) const {
        for (DWORD waited = 0;; waited += kTryPauseMs) {
            if (TryAcquireSRWLockShared(&publishLock_)) {
                std::shared_ptr<const T> value = value_;
                ReleaseSRWLockShared(&publishLock_);
                return value;
            }
            if (waited >= waitMs) return nullptr;
            Sleep(kTryPauseMs);
        }
    }

    // True when neither lock is held: at process exit, when no other thread is left to take it,
    // a free lock means the calls above cannot block.
    bool isFree() const {
        if (!TryAcquireSRWLockExclusive(&writerLock_)) return false;
        bool free = TryAcquireSRWLockExclusive(&publishLock_) != FALSE;
        if (free) ReleaseSRWLockExclusive(&publishLock_);
        ReleaseSRWLockExclusive(&writerLock_);
        return free;
    }

    void publish(const T& value) {
        ExclusiveLock writer(&writerLock_);
        swapIn(std::make_shared<const T>(value));
    }

    // Copies the current value, lets `change` edit the copy and publishes it. Readers are not
    // blocked while `change` runs (it may take as long as a network fetch).
    void update(const std::function<void(T&)>& change) {
        ExclusiveLock writer(&writerLock_);
        T next = *current();
        if (change) change(next);
        swapIn(std::make_shared<const T>(std::move(next)));
    }

    // Runs `inside` on the calling thread with the publish lock held, the state a fault in the
    // middle of a publish leaves behind. Only tests of the crash path call it.
    template <typename F>
    void runWhilePublishing(F inside) {
        ExclusiveLock guard(&publishLock_);
        inside();
    }

private:
    static constexpr DWORD kTryPauseMs = 10;

    void swapIn(std::shared_ptr<const T> next) {
        {
            ExclusiveLock guard(&publishLock_);
            value_.swap(next);
        }
        // The old value is released here, outside the lock, when `next` goes out of scope.
    }

    mutable SRWLOCK publishLock_ = SRWLOCK_INIT;  // only for the pointer copy or swap
    mutable SRWLOCK writerLock_ = SRWLOCK_INIT;   // across a writer's copy-change-publish
    std::shared_ptr<const T> value_;
};

}  // namespace logger
}  // namespace gorse
