// Runs one network exchange on a thread of its own, so that its caller can give up at a deadline
// even when the exchange itself cannot be interrupted.
//
// Why a thread and not a watchdog that closes the WinINet handles: under Wine 8 closing the
// handles from another thread does not end a blocked call. A TLS handshake with a server that
// never answers stayed blocked for over a minute after its request and session handles were
// closed, and a read that waits for the next byte of a slow answer returns only when that byte
// (or the 5 s receive limit) comes. Closing the handles from another thread would also race with
// the exchange's own next call: a freed WinINet handle value is handed out again to the next
// handle any thread opens.
//
// So the exchange keeps its handles to itself on the worker, checks its deadline between calls
// (each call is bounded by WinINet's 5 s limits except where Wine ignores them), and the caller
// stops waiting at the deadline. A worker left behind finishes its current call, notices the
// deadline and cleans up on its own.
#pragma once

#include <windows.h>

#include <memory>

namespace gorse {
namespace logger {

class WorkerJob {
public:
    virtual ~WorkerJob() {}
    // Called once, on the worker thread (or the caller's when no thread can be started). Must not
    // touch anything of the caller's but the job itself: the caller may be gone by then.
    virtual void run() = 0;
};

// At most this many workers left behind by their callers may be alive at once. A server that
// accepts and then stalls would otherwise cost one thread per exchange for as long as it holds
// the connection (Wine's blocked TLS handshake: until the server lets go).
constexpr int kMaxAbandonedWorkers = 3;

enum class WorkerOutcome {
    Finished,  // run() returned in time; its results may be read without a lock
    GaveUp,    // the time limit passed first: the job stays alive, owned by the worker, until run() returns
    Refused,   // kMaxAbandonedWorkers are still stuck: run() was not called and no thread was started
};

// Runs job->run() on a new thread and waits for it at most `timeoutMs`.
//
// The worker holds a reference on the module it runs in until it ends, so the code under it is
// never unmapped by a FreeLibrary of the host. When no thread can be started, or the worker has
// not started within 2 s (the caller holds the loader lock: a crash inside a DllMain or during
// process exit), run() is called on the calling thread instead and the outcome is Finished; the
// exchange is then bounded only by its own deadline checks, as it was before workers existed.
WorkerOutcome runWithTimeLimit(const std::shared_ptr<WorkerJob>& job, DWORD timeoutMs);

// Work a caller does in steps while it waits for its worker (the sender takes in the next bulk's
// records while one bulk is on the wire), and its say on when to stop waiting. Set per thread
// with ScopedWaitWork; only waits for a worker run it, never a job that runs on the calling thread.
class WaitWork {
public:
    virtual ~WaitWork() {}
    // One short step; false when nothing is left to do for now (the caller then only waits).
    // An exception ends the work for this wait.
    virtual bool step() = 0;
    // True when the caller no longer wants the exchange (a shutdown whose time is running out):
    // the wait ends at once with WorkerOutcome::GaveUp, as at the deadline.
    virtual bool abandon() { return false; }
};

// Sets the calling thread's WaitWork for its lifetime (scopes do not nest).
class ScopedWaitWork {
public:
    explicit ScopedWaitWork(WaitWork* work);
    ~ScopedWaitWork();
    ScopedWaitWork(const ScopedWaitWork&) = delete;
    ScopedWaitWork& operator=(const ScopedWaitWork&) = delete;
};

// How many workers were given up by their callers and have not ended yet.
int abandonedWorkerCount();

// From now on, exchanges started by the calling thread run on it, and those of every other thread
// are refused (WorkerOutcome::Refused) instead of starting a thread. For the crash path: a crashing
// thread that does its report itself holds a lock a new thread would need (the heap's), and a
// thread that starts or ends meanwhile holds the loader lock while it waits for the heap, which
// the dump needs too. Cleared by stopRunningExchangesInline when a crash handler returns.
void runExchangesInlineOnThisThread();
void stopRunningExchangesInline();

}  // namespace logger
}  // namespace gorse
