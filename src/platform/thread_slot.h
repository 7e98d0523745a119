// One object per thread, made on first use and deleted when its thread ends.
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
