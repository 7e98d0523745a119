// Unbounded recursion on a thread of the host's; the main thread waits for it.
#include <windows.h>

#include "crash_host.h"
#include "stack_overflow.h"

volatile bool gorse_crash_test::g_stopRecursion = false;

namespace {

DWORD WINAPI recursingThread(void*) { return static_cast<DWORD>(gorse_crash_test::recurse(nullptr, 0)); }

}  // namespace

int main() {
    return gorse_crash_test::runHost([] {
        HANDLE thread = CreateThread(nullptr, 0, &recursingThread, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
    });
}
