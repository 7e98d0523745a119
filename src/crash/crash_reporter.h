// The process-wide crash module: the application's crash fields and crash callback, and (later)
// the delivery of crash reports. Made on first use and never destroyed, because a crashing thread
// may reach it while the process is going down.
#pragma once

#include <windows.h>

#include <string>

#include "core/types.h"

namespace gorse {
namespace logger {

using GorseCrashCallback = void (*)(void*);

class GorseLoggerCrashReporter {
public:
    static GorseLoggerCrashReporter& instance();

    GorseLoggerCrashReporter(const GorseLoggerCrashReporter&) = delete;
    GorseLoggerCrashReporter& operator=(const GorseLoggerCrashReporter&) = delete;

    // Replaces the callback and its context; both may be null. Any thread, any time.
    void setCrashCallback(GorseCrashCallback callback, void* data);
    // The callback and context set last, read as one pair.
    void crashCallback(GorseCrashCallback& callback, void*& data) const;

    // Stores value under toUserFieldKey(key), replacing an earlier value; empty values are kept.
    // The caller has already checked the key rule.
    void addCrashField(const std::string& key, const std::wstring& value);
    // A consistent copy of the crash fields.
    LogRecord crashFieldsCopy() const;

    // Path of the external crash reporter program; a bare name resolves against the current folder.
    std::wstring reporterPath() const;

private:
    GorseLoggerCrashReporter();

    // Guards every member below; held only for copies, never across a call out.
    mutable SRWLOCK lock_;
    std::wstring reporterPath_;
    LogRecord crashFields_;
    GorseCrashCallback crashCallback_ = nullptr;
    void* crashCallbackData_ = nullptr;
};

}  // namespace logger
}  // namespace gorse
