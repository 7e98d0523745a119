// Writes through a null pointer; the unhandled-exception filter takes it.
#include "crash_host.h"

int main() {
    return gorse_crash_test::runHost([] {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    });
}
