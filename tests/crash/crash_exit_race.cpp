// A pure virtual call, whose handler ends the process with exit(0) after its report; during that
// exit the host's atexit code starts a thread that crashes too and waits for it. The second crash
// must not wait for the first handler for ever: it ends the process with its own code, without
// a second dump.
#include <windows.h>

#include <stdlib.h>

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

DWORD WINAPI lateCrash(void*) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}

void joinLateCrash() {
    HANDLE thread = CreateThread(nullptr, 0, &lateCrash, nullptr, 0, nullptr);
    if (thread != nullptr) WaitForSingleObject(thread, INFINITE);
}

}  // namespace

int main() {
    routePureCalls(GetHandlePureVirtualCall());
    atexit(&joinLateCrash);
    return gorse_crash_test::runHost([] { Derived derived; });
}
