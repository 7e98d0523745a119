#include "crash/crash_log.h"

#include <cwchar>

#include "crash/crash_reporter.h"
#include "platform/text_convert.h"
#include "platform/text_format.h"
#include "record/identity.h"
#include "record/log_record.h"
#include "record/log_settings.h"
#include "record/recent_logs.h"

namespace gorse {
namespace logger {
namespace {

// How long the crash path waits for a lock another thread holds only for a pointer copy.
constexpr unsigned long kCrashPathWaitMs = 2000;

struct ExceptionNameEntry {
    DWORD code;
    const char* name;
};

constexpr ExceptionNameEntry kExceptionNames[] = {
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},     {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},           {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},        {0xC000000D, "EXCEPTION_INVALID_PARAMETER"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},  {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},  {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"}, {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},   {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},         {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},        {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},         {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},       {0x40000015, "STATUS_FATAL_APP_EXIT"},
};

// A fixed field read up to its terminator, or to its end should the terminator be missing.
std::wstring fieldText(const wchar_t (&field)[128]) { return std::wstring(field, wcsnlen(field, 128)); }

}  // namespace

std::string exceptionName(const EXCEPTION_POINTERS* exceptionInfo) {
    if (exceptionInfo == nullptr || exceptionInfo->ExceptionRecord == nullptr) return "UNKNOWN_EXCEPTION";
    const DWORD code = exceptionInfo->ExceptionRecord->ExceptionCode;
    for (const ExceptionNameEntry& entry : kExceptionNames) {
        if (entry.code == code) return entry.name;
    }
    return "UNKNOWN_EXCEPTION";
}

LogRecord buildCrashLog(const EXCEPTION_POINTERS* exceptionInfo, const AssertionInfo* assertion) {
    // Bounded reads: a fault inside setUserId or addUserField may have left a snapshot lock
    // taken by the crashing thread. Without the identity the record goes out without user data.
    std::shared_ptr<const Identity> identity = tryCurrentIdentity(kCrashPathWaitMs);
    std::shared_ptr<const LogSettings> settings = LogSettings::tryCurrent(kCrashPathWaitMs);
    return buildCrashLog(exceptionInfo, assertion, identity ? *identity : Identity(),
                         settings ? settings->applyGDPR : false);
}

LogRecord buildCrashLog(const EXCEPTION_POINTERS* exceptionInfo, const AssertionInfo* assertion,
                        const Identity& identity, bool applyGDPR) {
    const std::string message = "windowsCrash: " + exceptionName(exceptionInfo);
    LogRecord record;
    buildLogRecord(record, "CRASH", 4, message);
    putField(record, "SymMethod", "breakpad");
    putField(record, "CrashStyle", "windows-cpp");
    addCommonFields(identity, applyGDPR, "CRASH", record);
    if (assertion != nullptr) {
        std::string expression = wideToUtf8(fieldText(assertion->expression));
        std::string function = wideToUtf8(fieldText(assertion->function));
        std::string file = wideToUtf8(fieldText(assertion->file));
        if (!expression.empty()) {
            std::string text = formatText("expression: %s file: %s function: %s line: %d", expression.c_str(),
                                          file.c_str(), function.c_str(), static_cast<int>(assertion->line));
            putUserField(record, "AssertInfo", utf8ToWide(text));
        }
    }
    addRecentLogsToCrashRecord(record);
    return record;
}

std::wstring crashDumpPathForSending(const wchar_t* dumpPath) {
    std::wstring path = dumpPath != nullptr ? std::wstring(dumpPath) : std::wstring(L".");
    size_t end = path.find_last_not_of(L" \t/\\");
    path.erase(end == std::wstring::npos ? 0 : end + 1);
    return path;
}

bool composeCrashLog(const wchar_t* dumpPath, const wchar_t* minidumpId, void* context,
                     EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion, bool written) {
    (void)minidumpId;
    (void)context;
    // Whatever fails here (memory, conversions, JSON) must not stop the handler from ending the
    // process the way it has to.
    try {
        GorseLoggerCrashReporter& module = GorseLoggerCrashReporter::instance();
        // Identity and settings are read once here, each with a bounded wait, and handed down:
        // nothing later on the crash path may wait on their locks. A fault inside a publish can
        // leave the identity locked; the copy the crash module kept at its start still names the
        // project and its collector, so the report goes out, without user data.
        std::shared_ptr<const Identity> identity = tryCurrentIdentity(kCrashPathWaitMs);
        if (!identity) identity = module.identityAtStart();
        if (!identity) identity = std::make_shared<const Identity>();
        std::shared_ptr<const LogSettings> settings = LogSettings::tryCurrent(kCrashPathWaitMs);
        if (!settings) settings = std::make_shared<const LogSettings>();
        const std::string message = "windowsCrash: " + exceptionName(exceptionInfo);
        LogRecord record = buildCrashLog(exceptionInfo, assertion, *identity, settings->applyGDPR);
        module.sendCrashReport(message, crashDumpPathForSending(dumpPath), record, *identity, *settings);
    } catch (...) {
    }
    return written;
}

}  // namespace logger
}  // namespace gorse
