// A null text handed to the universal runtime, with the DLL's handler installed there the way a
// host built against that runtime installs it.
#include <GorseLogger.h>

#include "crash_host.h"

namespace {

using SetHandler = gorse_crash_test::InvalidParameterHandler(__cdecl*)(gorse_crash_test::InvalidParameterHandler);
using CompareFn = int(__cdecl*)(const wchar_t*, const wchar_t*);

CompareFn g_compare = nullptr;

}  // namespace

int main() {
    HMODULE ucrt = gorse_crash_test::universalRuntime();
    if (ucrt == nullptr) return 20;
    auto setHandler =
        reinterpret_cast<SetHandler>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_set_invalid_parameter_handler")));
    g_compare = reinterpret_cast<CompareFn>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_wcsicmp")));
    if (setHandler == nullptr || g_compare == nullptr) return 21;
    GetGorseLogger()->previousInvalidParameterHandler = setHandler(GetHandleInvalidParameterCall());
    return gorse_crash_test::runHost([] { g_compare(nullptr, L"text"); });
}
