#include "crash/crash_reporter.h"

#include "api/key_rule.h"

namespace gorse {
namespace logger {
namespace {

class SharedLock {
public:
    explicit SharedLock(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockShared(lock_); }
    ~SharedLock() { ReleaseSRWLockShared(lock_); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SRWLOCK* lock_;
};

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(lock_); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK* lock_;
};

}  // namespace

GorseLoggerCrashReporter::GorseLoggerCrashReporter() : reporterPath_(L"crashReporter.exe") {
    InitializeSRWLock(&lock_);
}

GorseLoggerCrashReporter& GorseLoggerCrashReporter::instance() {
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
    std::string field = toUserFieldKey(key);
    ExclusiveLock guard(&lock_);
    crashFields_[field] = value;
}

LogRecord GorseLoggerCrashReporter::crashFieldsCopy() const {
    SharedLock guard(&lock_);
    return crashFields_;
}

std::wstring GorseLoggerCrashReporter::reporterPath() const {
    SharedLock guard(&lock_);
    return reporterPath_;
}

}  // namespace logger
}  // namespace gorse
