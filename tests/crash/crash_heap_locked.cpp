// A fault while this thread holds the process heap's lock (a crash inside an allocation). The
// crash worker cannot take that lock; the crashing thread, which may take it again, must do the
// work itself instead of waiting for the worker until the crash work limit.
#include <windows.h>

#include <GorseLogger.h>

#include "crash_host.h"

int main() {
    return gorse_crash_test::runHost([] {
        // Nothing of the library is inside WinINet when the fault comes (the settings fetch and the
        // first post are through): a thread blocked on the heap while it holds WinINet's own locks
        // would hold up the report's exchange too. This program is about the heap lock alone.
        GetGorseLogger()->flush(30000);
        HeapLock(GetProcessHeap());
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    });
}
