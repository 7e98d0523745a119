// A pure virtual call from a base-class constructor. g++ code calls __cxa_pure_virtual instead of
// the runtime's purecall handler, so this host routes it to the handler from the DLL, the way an
// application built with g++ installs it.
#include <GorseLogger.h>

#include "crash_host.h"
#include "pure_virtual_shapes.h"

namespace {

struct Base : PureShape {
    Base() { callShape(this); }
};

struct Derived : Base {
    void draw() override {}
};

}  // namespace

int main() {
    routePureCalls(GetHandlePureVirtualCall());
    return gorse_crash_test::runHost([] { Derived derived; });
}
