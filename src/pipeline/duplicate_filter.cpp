/*
 * Decides whether a record repeats one seen recently. It hashes the record's type, level and body,
 * then, under the filter's lock, drops entries older than the window and looks the hash up in a
 * bounded, oldest-first list. The clock reads a per-thread call time that ScopedRecordTime sets
 * and restores, so a record judged later on the sender thread is aged by when it was logged.
 * Settings are read on every call.
 */
#include "pipeline/duplicate_filter.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "record/log_record.h"
#include "record/log_settings.h"
#include "platform/locks.h"
#include "platform/text_convert.h"
#include "platform/thread_slot.h"

namespace gorse {
namespace logger {
namespace {

// The window comes from the settings server; bounded so that seconds x 1000 and now - window
// cannot overflow whatever number it sends.
constexpr int64_t kMaxWindowSeconds = std::numeric_limits<int64_t>::max() / 4000;

int64_t windowMsFor(int64_t expiredTimeSeconds) {
    // Clamped so that seconds × 1000 stays within a quarter of the int64 range; for example, 3
    // seconds gives 3000 ms.
    int64_t seconds = std::max(-kMaxWindowSeconds, std::min(kMaxWindowSeconds, expiredTimeSeconds));
    return seconds * 1000;
}

}  // namespace

uint64_t fnv1a64(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Hashed as UTF-8: departure: docs/compatibility.md
uint64_t recordHash(const LogRecord& record) {
    auto type = record.find("logType");
    auto body = record.find("body");
    std::string key;
    if (type != record.end()) key += wideToUtf8(type->second);
    // The level goes in as decimal text between the two UTF-8 texts; a missing type or body adds
    // nothing to the key.
    key += std::to_string(levelOf(record));
    if (body != record.end()) key += wideToUtf8(body->second);
    return fnv1a64(key);
}

namespace {

// The call time of the record this thread is filtering (0: none, use the clock).
ThreadValue g_recordTimeSeconds;
static_assert(sizeof(void*) >= sizeof(int64_t), "a record time is kept in a pointer-sized slot");

// The time lives in the slot's pointer value itself; 0 means no call time is set.
int64_t recordTimeSeconds() { return static_cast<int64_t>(reinterpret_cast<intptr_t>(g_recordTimeSeconds.get())); }

void setRecordTimeSeconds(int64_t seconds) {
    g_recordTimeSeconds.set(reinterpret_cast<void*>(static_cast<intptr_t>(seconds)));
}

}  // namespace

// Saving the outer value lets nested scopes restore it in reverse order.
ScopedRecordTime::ScopedRecordTime(int64_t callTimeSeconds) : previous_(recordTimeSeconds()) {
    setRecordTimeSeconds(callTimeSeconds);
}

ScopedRecordTime::~ScopedRecordTime() { setRecordTimeSeconds(previous_); }

int64_t GorseLoggerDuplicateFilter::systemTimeMs() {
    const int64_t recorded = recordTimeSeconds();
    int64_t seconds = recorded != 0 ? recorded : static_cast<int64_t>(std::time(nullptr));
    return seconds * 1000;
}

GorseLoggerDuplicateFilter::GorseLoggerDuplicateFilter(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&GorseLoggerDuplicateFilter::systemTimeMs)) {}

bool GorseLoggerDuplicateFilter::isFiltered(LogRecord record) {
    std::shared_ptr<const LogSettings> settings = LogSettings::current();
    if (!settings->logDuplicateFilterEnable) return false;
    // Hashing needs no lock; only the list does.
    uint64_t hash = recordHash(record);
    ExclusiveLock guard(&lock_);
    windowMs_ = windowMsFor(settings->expiredTime);
    int64_t nowMs = clock_();
    int64_t limit = nowMs - windowMs_;
    // Entries keep the time of their first sighting, so repeats within the window never extend it.
    entries_.remove_if([limit](const DuplicateEntry& entry) { return entry.timeMs < limit; });
    for (const DuplicateEntry& entry : entries_) {
        if (entry.hash == hash) return true;
    }
    // Once the list holds 2048 entries, the oldest is evicted even if its window has not ended
    // yet.
    if (entries_.size() >= maxEntries) entries_.pop_front();
    entries_.push_back(DuplicateEntry{hash, nowMs});
    return false;
}

bool GorseLoggerDuplicateFilter::lockIsFree() const {
    // Only tries the lock and never waits, then releases it at once.
    if (!TryAcquireSRWLockExclusive(&lock_)) return false;
    ReleaseSRWLockExclusive(&lock_);
    return true;
}

size_t GorseLoggerDuplicateFilter::entryCount() const {
    ExclusiveLock guard(&lock_);
    return entries_.size();
}

}  // namespace logger
}  // namespace gorse
