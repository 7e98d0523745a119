// Suppression of repeated identical logs: a record whose type, level and body were seen within the
// last expiredTime seconds is dropped. The window counts from the first occurrence.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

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

class GorseLoggerDuplicateFilter : public IGorseLoggerFilter {
public:
    // Current calendar time in ms since 1970, in whole seconds.
    using Clock = std::function<int64_t()>;
    static int64_t systemTimeMs();

    explicit GorseLoggerDuplicateFilter(Clock clock = &GorseLoggerDuplicateFilter::systemTimeMs);
    bool isFiltered(LogRecord record) override;

    size_t entryCount() const;

    static constexpr uint64_t maxEntries = 2048;

private:
    Clock clock_;
    // Host threads run the chain at once; every call ages and grows the list.
    mutable std::mutex lock_;
    int64_t windowMs_ = 2000;
    std::list<DuplicateEntry> entries_;  // oldest first
};

}  // namespace logger
}  // namespace gorse
