// Suppression of repeated identical logs: a record whose type, level and body were seen within the
// last expiredTime seconds is dropped. The window counts from the first occurrence.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <windows.h>

#include "pipeline/logger_filter.h"

namespace gorse {
namespace logger {

// 64-bit FNV-1a of type + decimal level + body. The texts are hashed as UTF-8: in the ANSI code
// page every character the page lacks becomes '?', and different messages of the same length in
// another script would then count as duplicates of each other.
uint64_t recordHash(const LogRecord& record);
uint64_t fnv1a64(const std::string& bytes);

struct DuplicateEntry {
    uint64_t hash;
    int64_t timeMs;  // ms since 1970, whole seconds
};

// Records are judged long after their call, on the sender thread; while one of these lives, the
// default clock of the judging thread answers with the call's time instead of now.
class ScopedRecordTime {
public:
    // 0 keeps the real clock.
    explicit ScopedRecordTime(int64_t callTimeSeconds);
    ~ScopedRecordTime();
    ScopedRecordTime(const ScopedRecordTime&) = delete;
    ScopedRecordTime& operator=(const ScopedRecordTime&) = delete;

private:
    int64_t previous_;
};

class GorseLoggerDuplicateFilter : public IGorseLoggerFilter {
public:
    // Calendar time in ms since 1970, in whole seconds: the call's time under a ScopedRecordTime,
    // otherwise now.
    using Clock = std::function<int64_t()>;
    static int64_t systemTimeMs();

    explicit GorseLoggerDuplicateFilter(Clock clock = &GorseLoggerDuplicateFilter::systemTimeMs);
    bool isFiltered(LogRecord record) override;

    size_t entryCount() const;
    // True when no thread holds the list's lock (the exit spill checks before it filters).
    bool lockIsFree() const;

    static constexpr uint64_t maxEntries = 2048;

private:
    Clock clock_;
    // Every call ages and grows the list. The queue runs the chain one record at a time under its
    // absorb lock (the sender thread, or the exit spill at process exit); this lock keeps the
    // filter whole for any other caller, and lockIsFree() tells the exit spill whether a thread
    // Windows ended at exit was inside it.
    mutable SRWLOCK lock_ = SRWLOCK_INIT;
    int64_t windowMs_ = 2000;
    std::list<DuplicateEntry> entries_;  // oldest first
};

}  // namespace logger
}  // namespace gorse
