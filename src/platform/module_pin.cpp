#include "platform/module_pin.h"

#include <windows.h>

namespace gorse {
namespace logger {

bool pinThisModule() {
    HMODULE module = nullptr;
    // Any address inside this module names it; the pin holds no handle that would need closing.
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&pinThisModule), &module) != FALSE;
}

}  // namespace logger
}  // namespace gorse
