// What a LogSettings holds, in one comparable line: the settings tests compare these, so a
// mismatch names every field at once.
#pragma once

#include <string>

#include "record/log_settings.h"

namespace gorse_test {

inline std::string describe(const gorse::logger::LogSettings& s) {
    std::string types;
    for (const std::string& t : s.logTypes) types += t + ",";
    return "log=" + std::to_string(s.logEnable) + " session=" + std::to_string(s.sessionEnable) +
           " crash=" + std::to_string(s.crashEnable) + " levelFilter=" + std::to_string(s.logLevelFilterEnable) +
           " typeFilter=" + std::to_string(s.logTypeFilterEnable) +
           " dupFilter=" + std::to_string(s.logDuplicateFilterEnable) + " level=" + std::to_string(s.logLevel) +
           " types=[" + types + "] expired=" + std::to_string(s.expiredTime);
}

}  // namespace gorse_test
