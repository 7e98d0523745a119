// Keeps the module this code is linked into (GorseLogger.dll) mapped until the process ends.
//
// A host may get the library only through a plugin of its own: it loads plugin.dll, which links
// GorseLogger.dll and initializes the logger, and later calls FreeLibrary(plugin). That drops the
// last reference on GorseLogger.dll too, and the loader unmaps it while the sender thread and the
// crash handlers the library installed still point into it: the next pass of the sender executes
// unmapped memory. Once the logger has started threads, nothing may unload it.
#pragma once

namespace gorse {
namespace logger {

// Pins this module (GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_PIN): later FreeLibrary
// calls no longer unload it. Repeating it is harmless. False when the loader refused; the logger
// then runs as before, unpinned.
bool pinThisModule();

}  // namespace logger
}  // namespace gorse
