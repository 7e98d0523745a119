// The five stateless filters: the three switches (crash, normal, session logs), the minimum level
// and the list of types to drop. Each reads the published log settings once per record and holds
// no state, so any number of threads may run them at once.
#pragma once

#include "pipeline/logger_filter.h"

namespace gorse {
namespace logger {

// Drops "CRASH" records while crashEnable is off.
class GorseLoggerCrashFilter : public IGorseLoggerFilter {
public:
    bool isFiltered(LogRecord record) override;
};

// Drops "NORMAL" records while logEnable is off.
class GorseLoggerNormalFilter : public IGorseLoggerFilter {
public:
    bool isFiltered(LogRecord record) override;
};

// Drops "SESSION" records while sessionEnable is off.
class GorseLoggerSessionFilter : public IGorseLoggerFilter {
public:
    bool isFiltered(LogRecord record) override;
};

// While on, drops records whose level is below the threshold (a record without a real level
// counts as NONE and always passes).
class GorseLoggerLogLevelFilter : public IGorseLoggerFilter {
public:
    bool isFiltered(LogRecord record) override;
};

// While on, drops records whose type is in the list (exact, case-sensitive).
class GorseLoggerLogTypeFilter : public IGorseLoggerFilter {
public:
    bool isFiltered(LogRecord record) override;
};

// The record's "logType" in the ANSI code page; empty when missing.
std::string recordType(const LogRecord& record);

}  // namespace logger
}  // namespace gorse
