// The DLL's entry point. The C runtime's startup code calls it before the library's own static
// objects are destroyed, so everything the spill reads is still alive.
#include <windows.h>

#include "pipeline/exit_spill.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    // A non-null reserved means the process is exiting (every other thread is gone already); on a
    // FreeLibrary the sender thread still runs and owns the queues, so nothing is done then.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) gorse::logger::spillAtProcessExit();
    return TRUE;
}
