// g++ code calls __cxa_pure_virtual on a pure virtual call, never the runtime's pure-call handler;
// this definition sends such calls to the handler from GorseLogger.dll.
//
// It has a file of its own on purpose: in a file that also emits the table of an abstract class,
// g++ turns this definition into a weak one, and MinGW's linker then leaves the table's pure slots
// pointing at address 0 (the crash becomes a plain access violation).
#include <GorseLogger.h>

#include <cstdlib>

namespace {

gorse::logger::GorsePureCallHandler g_pureCallHandler = nullptr;

}  // namespace

void routePureVirtualCalls(gorse::logger::GorsePureCallHandler handler) { g_pureCallHandler = handler; }

extern "C" void __cxa_pure_virtual() {
    if (g_pureCallHandler != nullptr) g_pureCallHandler();
    abort();
}
