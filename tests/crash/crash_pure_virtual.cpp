// A pure virtual call from a base-class constructor. g++ code calls __cxa_pure_virtual instead of
// the runtime's purecall handler, so this host routes it to the handler from the DLL, the way an
// application built with g++ installs it.
#include <GorseLogger.h>

#include <stdlib.h>

#include "crash_host.h"

namespace {

gorse::logger::GorsePureCallHandler g_pureCall = nullptr;

struct Base {
    Base() { callBack(); }
    virtual ~Base() = default;
    virtual void method() = 0;
    // Out of line so the call stays virtual and reaches the pure slot.
    __attribute__((noinline)) void callBack() { method(); }
};

struct Derived : Base {
    void method() override {}
};

}  // namespace

extern "C" void __cxa_pure_virtual() {
    if (g_pureCall != nullptr) g_pureCall();
    abort();
}

int main() {
    g_pureCall = GetHandlePureVirtualCall();
    return gorse_crash_test::runHost([] { Derived derived; });
}
