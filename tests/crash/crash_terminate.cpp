// An exception nobody catches: the runtime calls the terminate handler.
#include <stdexcept>

#include "crash_host.h"

int main() {
    return gorse_crash_test::runHost([] { throw std::runtime_error("nobody catches this"); });
}
