// Per-thread state without C++ thread_local.
//
// ThreadValue: one pointer-sized value per thread, read and written without any lock. A C++
// thread_local, even of a trivial type, goes through the compiler's emulated TLS on this target:
// the first use of each variable anywhere in the process takes a global lock, and the first use
// on a thread takes the threads library's lock for its per-thread table. A thread ended by the
// process's exit in the middle of either leaves that lock taken for ever, and the exit spill,
// touching the variable first on the exiting thread, hung the host on its way out.
//
// ThreadSlot: one object per thread, made on first use and deleted when its thread ends.
//
// C++ thread_local objects with destructors are not used in the library: the C++ runtime keeps
// their clean-up in a thread-key table whose lock the library's own static clean-up takes again
// when the process exits, and a thread that was ending at that moment (ended by the exit in the
// middle of its clean-up) leaves that lock taken for ever, so the host would hang on its way out.
// A fiber-local slot's callback is run by the system as the thread ends and takes no such lock.
#pragma once

#include <windows.h>

#include <new>

namespace gorse {
namespace logger {

class ThreadValue {
public:
    // Made with the DLL's static objects, before any thread of the library runs.
    ThreadValue() : index_(TlsAlloc()) {}
    ThreadValue(const ThreadValue&) = delete;
    ThreadValue& operator=(const ThreadValue&) = delete;

    // Null until this thread sets it (and when no slot could be had). Leaves the last error alone.
    void* get() const {
        if (index_ == TLS_OUT_OF_INDEXES) return nullptr;
        const DWORD error = GetLastError();
        void* value = TlsGetValue(index_);
        SetLastError(error);
        return value;
    }
    void set(void* value) const {
        if (index_ != TLS_OUT_OF_INDEXES) TlsSetValue(index_, value);
    }

private:
    DWORD index_;
};

template <typename T>
class ThreadSlot {
public:
    ThreadSlot() : index_(FlsAlloc(&ThreadSlot::release)) {}
    // The slot is never freed (FlsFree would run the callback for every thread at once); make
    // slots as objects that live as long as the process.
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    // This thread's object; null when no slot could be had or memory is out (callers then work
    // without the per-thread object).
    T* get() {
        if (index_ == FLS_OUT_OF_INDEXES) return nullptr;
        T* value = static_cast<T*>(FlsGetValue(index_));
        if (value != nullptr) return value;
        value = new (std::nothrow) T();
        if (value != nullptr && !FlsSetValue(index_, value)) {
            delete value;
            value = nullptr;
        }
        return value;
    }

private:
    static void WINAPI release(void* value) { delete static_cast<T*>(value); }

    DWORD index_;
};

}  // namespace logger
}  // namespace gorse
