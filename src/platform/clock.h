// Calendar time for the log path. The runtime's time() costs over a microsecond under Wine (it
// converts through the time-zone machinery); the system clock read directly costs a tenth of it.
#pragma once

#include <cstdint>

namespace gorse {
namespace logger {

// Seconds since 1970-01-01 UTC, as time(nullptr) gives them. Any thread.
int64_t unixTimeSeconds();

}  // namespace logger
}  // namespace gorse
