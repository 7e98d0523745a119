// abort() with the library's SIGABRT handler installed in the host's runtime.
#include <stdlib.h>

#include "crash_host.h"

int main() {
    return gorse_crash_test::runHost([] { abort(); });
}
