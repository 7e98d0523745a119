// A fault while this thread holds the process heap's lock (a crash inside an allocation). The
// crash worker cannot take that lock; the crashing thread, which may take it again, must do the
// work itself instead of waiting for the worker until the crash work limit.
#include <windows.h>

#include "crash_host.h"

int main() {
    return gorse_crash_test::runHost([] {
        HeapLock(GetProcessHeap());
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    });
}
