// abort() inside another DLL's DllMain after initialization: the crashing thread holds the loader
// lock for as long as the crash path runs, and nothing on that path may wait for it.
#include <windows.h>

#include "crash_host.h"

int main() {
    return gorse_crash_test::runHost([] { LoadLibraryW(L"abort_in_dllmain.dll"); });
}
