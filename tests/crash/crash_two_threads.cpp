// Two threads reach the terminate handler at the same moment.
#include <windows.h>

#include <exception>

#include "crash_host.h"

namespace {

HANDLE g_start = nullptr;

DWORD WINAPI crashingThread(void*) {
    WaitForSingleObject(g_start, INFINITE);
    std::terminate();
}

}  // namespace

int main() {
    return gorse_crash_test::runHost([] {
        // Manual-reset and unset, so the single SetEvent below releases both waiting threads
        // together; an auto-reset event would free only one.
        g_start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE threads[2];
        for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, &crashingThread, nullptr, 0, nullptr);
        // Signalled only after both threads exist, so neither can reach std::terminate before the
        // other is created.
        SetEvent(g_start);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    });
}
