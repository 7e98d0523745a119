#include "platform/threads.h"

#include "platform/errors.h"
#include "platform/locks.h"

namespace gorse {
namespace logger {
namespace threads {
namespace {

// Closing a valid handle does not fail; a few tries cover a handle that is briefly busy without
// turning a bad handle into an endless loop at destruction.
constexpr int kCloseAttempts = 3;

long lastErrorHResult() { return static_cast<long>(HRESULT_FROM_WIN32(GetLastError())); }

}  // namespace

Mutex::Mutex() : handle_(new HANDLE(nullptr)) {
    *handle_ = CreateMutexW(nullptr, FALSE, nullptr);
    if (*handle_ == nullptr) {
        long hr = lastErrorHResult();
        delete handle_;
        throw HResultError(hr);
    }
}

Mutex::~Mutex() {
    for (int attempt = 0; attempt < kCloseAttempts; ++attempt) {
        if (CloseHandle(*handle_)) break;
        lock();
        unlock();
    }
    delete handle_;
}

void Mutex::lock() { WaitForSingleObject(*handle_, INFINITE); }

void Mutex::unlock() { ReleaseMutex(*handle_); }

Condition::Condition() : state_(new State()) {
    InitializeCriticalSection(&state_->waitersLock);
    state_->queueSemaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    state_->waitersDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (state_->queueSemaphore == nullptr || state_->waitersDone == nullptr) {
        long hr = lastErrorHResult();
        if (state_->queueSemaphore != nullptr) CloseHandle(state_->queueSemaphore);
        if (state_->waitersDone != nullptr) CloseHandle(state_->waitersDone);
        DeleteCriticalSection(&state_->waitersLock);
        delete state_;
        throw HResultError(hr);
    }
}

Condition::~Condition() {
    DeleteCriticalSection(&state_->waitersLock);
    for (HANDLE handle : {state_->queueSemaphore, state_->waitersDone}) {
        for (int attempt = 0; attempt < kCloseAttempts; ++attempt) {
            if (CloseHandle(handle)) break;
            broadcast();
        }
    }
    delete state_;
}

bool Condition::wait(int32_t timeoutMs) {
    DWORD timeout = timeoutMs < 1 ? INFINITE : static_cast<DWORD>(timeoutMs);
    HANDLE mutex = nativeHandle();

    {
        CriticalSectionLock guard(&state_->waitersLock);
        ++state_->waiters;
    }

    // Releasing the mutex and starting the wait in one step closes the window in which a signal
    // could fall between the two.
    DWORD result = SignalObjectAndWait(mutex, state_->queueSemaphore, timeout, FALSE);
    if (result == WAIT_FAILED) {
        // The mutex may still be ours; give it back once so the re-acquisition below leaves the
        // caller with the count it had.
        ReleaseMutex(mutex);
    }

    bool lastOfBroadcast = false;
    {
        CriticalSectionLock guard(&state_->waitersLock);
        --state_->waiters;
        lastOfBroadcast = state_->wasBroadcast && state_->waiters == 0;
    }

    if (lastOfBroadcast) {
        // Lets the broadcaster go on and queues for the mutex behind it in one step.
        if (SignalObjectAndWait(state_->waitersDone, mutex, INFINITE, FALSE) == WAIT_FAILED) {
            SetEvent(state_->waitersDone);
            WaitForSingleObject(mutex, INFINITE);
        }
    } else {
        WaitForSingleObject(mutex, INFINITE);
    }
    return result != WAIT_TIMEOUT;
}

void Condition::signal() {
    bool haveWaiters = false;
    {
        CriticalSectionLock guard(&state_->waitersLock);
        haveWaiters = state_->waiters > 0;
    }
    if (haveWaiters) ReleaseSemaphore(state_->queueSemaphore, 1, nullptr);
}

void Condition::broadcast() {
    BOOL released = FALSE;
    {
        CriticalSectionLock guard(&state_->waitersLock);
        if (state_->waiters == 0) return;
        state_->wasBroadcast = true;
        released = ReleaseSemaphore(state_->queueSemaphore, state_->waiters, nullptr);
    }
    // Without the release nobody will set waitersDone: waiting for it would never end.
    if (released) WaitForSingleObject(state_->waitersDone, INFINITE);
    CriticalSectionLock guard(&state_->waitersLock);
    state_->wasBroadcast = false;
}

Thread::~Thread() { delete record; }

bool Thread::createThread() {
    Record* made = new Record();
    made->handle = CreateThread(nullptr, 0, &Thread::threadProc, this, 0, &made->threadId);
    if (made->handle == nullptr) {
        delete made;
        return false;
    }
    record = made;
    return true;
}

void Thread::joinThread() {
    Record* joined = nullptr;
    {
        Guard guard(*this);
        joined = record;
    }
    if (joined == nullptr) return;
    WaitForSingleObject(joined->handle, INFINITE);
    CloseHandle(joined->handle);
    {
        Guard guard(*this);
        if (record == joined) record = nullptr;
    }
    delete joined;
}

DWORD WINAPI Thread::threadProc(LPVOID parameter) { return static_cast<Thread*>(parameter)->run(); }

}  // namespace threads
}  // namespace logger
}  // namespace gorse
