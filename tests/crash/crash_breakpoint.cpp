// A breakpoint exception with nobody to catch it: the filter must let it pass without a dump.
#include "crash_host.h"

int main() {
    return gorse_crash_test::runHost([] { DebugBreak(); });
}
