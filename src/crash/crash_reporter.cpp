/*
 * Keeps the crash module's shared state behind one SRW lock. Ordinary accessors take it shared or
 * exclusive through scoped guards. The readers used on the crash path (clearCrashFields,
 * identityAtStart, crashPathCopy) instead poll with a bounded wait and give up rather than hang.
 */
#include "crash/crash_reporter.h"

#include "crash/reporter_launch.h"
#include "platform/host_executable.h"
#include "platform/locks.h"
#include "record/field_keys.h"
#include "record/identity.h"

namespace gorse {
namespace logger {
namespace {

// Other threads hold the lock only for a copy; a lock still taken after this long was left taken
// by the crashing thread itself.
constexpr int kCrashPathLockTries = 200;
constexpr DWORD kCrashPathLockPauseMs = 10;

// Polls at most 200 times with 10 ms pauses, so it gives up after roughly 2 seconds plus
// scheduling. On true the caller owns the exclusive lock and must release it.
bool tryExclusive(SRWLOCK* lock) {
    for (int i = 0; i < kCrashPathLockTries; ++i) {
        if (TryAcquireSRWLockExclusive(lock)) return true;
        Sleep(kCrashPathLockPauseMs);
    }
    return false;
}

}  // namespace

GorseLoggerCrashReporter::GorseLoggerCrashReporter() {
    InitializeSRWLock(&lock_);
    // Beside the host executable until start() looks further; never a bare name, which would
    // resolve against the current folder.
    std::vector<std::wstring> candidates = reporterPathCandidates(hostExecutableFolder());
    if (!candidates.empty()) reporterPath_ = candidates.front();
}

GorseLoggerCrashReporter& GorseLoggerCrashReporter::instance() {
    // Allocated once and never deleted, so the object outlives static destruction. Local static
    // initialization is thread-safe.
    static GorseLoggerCrashReporter* instance = new GorseLoggerCrashReporter();
    return *instance;
}

void GorseLoggerCrashReporter::setCrashCallback(GorseCrashCallback callback, void* data) {
    ExclusiveLock guard(&lock_);
    crashCallback_ = callback;
    crashCallbackData_ = data;
}

void GorseLoggerCrashReporter::crashCallback(GorseCrashCallback& callback, void*& data) const {
    SharedLock guard(&lock_);
    callback = crashCallback_;
    data = crashCallbackData_;
}

void GorseLoggerCrashReporter::addCrashField(const std::string& key, const std::wstring& value) {
    // The key is converted before the lock is taken, keeping the exclusive hold to the map store
    // alone.
    std::string field = toUserFieldKey(key);
    ExclusiveLock guard(&lock_);
    crashFields_[field] = value;
}

LogRecord GorseLoggerCrashReporter::crashFieldsCopy() const {
    SharedLock guard(&lock_);
    return crashFields_;
}

void GorseLoggerCrashReporter::clearCrashFields() {
    // If the lock stays taken, the fields are left as they were.
    if (!tryExclusive(&lock_)) return;
    crashFields_.clear();
    ReleaseSRWLockExclusive(&lock_);
}

std::wstring GorseLoggerCrashReporter::reporterPath() const {
    SharedLock guard(&lock_);
    return reporterPath_;
}

std::shared_ptr<const Identity> GorseLoggerCrashReporter::identityAtStart() const {
    // A lock that cannot be taken yields null, the same as having no identity from a start.
    if (!tryExclusive(&lock_)) return nullptr;
    std::shared_ptr<const Identity> identity = identityAtStart_;
    ReleaseSRWLockExclusive(&lock_);
    return identity;
}

bool GorseLoggerCrashReporter::crashPathCopy(LogRecord& fields, GorseCrashCallback& callback, void*& data) const {
    // All three values are copied in one hold, so they form a consistent set. On false the outputs
    // are left untouched.
    if (!tryExclusive(&lock_)) return false;
    fields = crashFields_;
    callback = crashCallback_;
    data = crashCallbackData_;
    ReleaseSRWLockExclusive(&lock_);
    return true;
}

}  // namespace logger
}  // namespace gorse
