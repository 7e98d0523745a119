// A fault while this thread holds the process heap's lock (a crash inside an allocation). The
// crash worker cannot take that lock; the crashing thread, which may take it again, must do the
// work itself instead of waiting for the worker until the crash work limit.
#include <windows.h>

#include <GorseLogger.h>

#include "crash_host.h"
#include "support/thread_count.h"

int main() {
    return gorse_crash_test::runHost([] {
        // Nothing of the library is inside WinINet when the fault comes (the settings fetch and the
        // first post are through): a thread blocked on the heap while it holds WinINet's own locks
        // would hold up the report's exchange too. This program is about the heap lock alone.
        GetGorseLogger()->flush(30000);
        // A thread that starts or ends takes the loader lock and then the heap: one doing so once
        // the heap is locked holds up the dump for good (it needs the loader lock). The start-up
        // threads (the settings fetch, the resend of old reports, WinINet's own) are waited out.
        int stableFor = 0;
        for (int i = 0, last = processThreadCount(); i < 300 && stableFor < 20; ++i) {
            Sleep(100);
            const int now = processThreadCount();
            stableFor = now == last ? stableFor + 1 : 0;
            last = now;
        }
        HeapLock(GetProcessHeap());
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    });
}
