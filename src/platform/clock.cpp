/*
 * Reads the system clock as 100 ns ticks since 1601, divides them into whole seconds and subtracts
 * the 1601-to-1970 offset to give Unix seconds.
 */
#include "platform/clock.h"

#include <windows.h>

namespace gorse {
namespace logger {

int64_t unixTimeSeconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr uint64_t kTicksPerSecond = 10000000ULL;        // 100 ns units
    constexpr uint64_t kEpochDifference = 11644473600ULL;    // 1601-01-01 to 1970-01-01, seconds
    return static_cast<int64_t>(ticks / kTicksPerSecond - kEpochDifference);
}

}  // namespace logger
}  // namespace gorse
