// A fault while the identity is being published (inside setUserId or addUserField): the crashing
// thread holds the identity's lock for good. This program links the library's objects instead of
// the DLL, so it can take that lock the way such a fault leaves it.
#include "crash_host.h"
#include "record/identity.h"

int main() {
    return gorse_crash_test::runHost([] {
        gorse::logger::runInsideIdentityPublish([] {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        });
    });
}
