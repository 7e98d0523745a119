// Unbounded recursion on the main thread. The stack is gone, so the dump and the report must be
// made on another thread.
#include "crash_host.h"
#include "stack_overflow.h"

volatile bool gorse_crash_test::g_stopRecursion = false;

int main() {
    return gorse_crash_test::runHost([] { gorse_crash_test::recurse(nullptr, 0); });
}
