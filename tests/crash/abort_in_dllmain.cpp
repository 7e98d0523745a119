// A DLL that calls abort() while it is being loaded: its DllMain runs with the loader lock held,
// so the crash path must get through the dump and the report without that lock.
#include <windows.h>

#include <stdlib.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) abort();
    return TRUE;
}
