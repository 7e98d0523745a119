// An exception that breaks a dynamic throw() list: the runtime calls the unexpected handler.
// Built as C++14, the last standard that has such lists.
#include <GorseLogger.h>

#include <exception>

#include "crash_host.h"

namespace {

__attribute__((noinline)) void promisesInt() throw(int) { throw 1.5; }

}  // namespace

int main() {
    std::set_unexpected(GetHandlUnexpectedCall());
    return gorse_crash_test::runHost([] { promisesInt(); });
}
