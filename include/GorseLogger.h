// GorseLogger public interface.
//
// A host application fills the configuration once, calls initialize() and then logs from any
// thread. Records are filtered, batched and posted over HTTPS by a background thread; crash
// handlers obtained from the exports below write a minidump and deliver a crash report.
//
// Error reporting: a failing operation returns false, writes "<code> : <text>" with
// OutputDebugStringW and sets the thread's last error (20000/1247 second initialization,
// 20002/87 empty project key or version, 20003/87 unknown service zone). Every other failure
// (network, disk, settings server) is absorbed by the library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <map>
#include <signal.h>
#include <stdlib.h>
#include <string>

#ifdef GORSE_LOGGER_BUILD
#define GORSE_LOGGER_API __declspec(dllexport)
#else
#define GORSE_LOGGER_API __declspec(dllimport)
#endif

namespace gorse {
namespace logger {

enum _GORSE_SERVICE_ZONE {
    GORSE_SERVICE_ZONE_ALPHA = 0,
    GORSE_SERVICE_ZONE_BETA = 1,
    GORSE_SERVICE_ZONE_REAL = 2,
};

enum _GORSE_LOGGER_LEVEL {
    GORSE_LOGGER_LEVEL_DEBUG = 0,
    GORSE_LOGGER_LEVEL_INFO = 1,
    GORSE_LOGGER_LEVEL_WARN = 2,
    GORSE_LOGGER_LEVEL_ERROR = 3,
    GORSE_LOGGER_LEVEL_FATAL = 4,
    GORSE_LOGGER_LEVEL_NONE = 5,
};

enum _GORSE_LANGUAGE_TYPE {
    GORSE_LANGUAGE_TYPE_EN = 1,
    GORSE_LANGUAGE_TYPE_KR = 2,
};

// Crash handler signatures handed out by the exports below.
typedef void(__cdecl* GorsePureCallHandler)(void);
typedef void(__cdecl* GorseInvalidParameterHandler)(const wchar_t* expression, const wchar_t* function,
                                                    const wchar_t* file, unsigned int line,
                                                    uintptr_t reserved);
typedef void(__cdecl* GorseTerminateHandler)(void);
typedef void(__cdecl* GorseAbortSignalHandler)(int signal);

class GorseLoggerImpl;
class GorseLoggerConfigurationData;

// Settings the host fills before initialization. Texts longer than 255 characters are cut to 255;
// null texts are read as empty.
class GORSE_LOGGER_API GorseLoggerConfiguration {
public:
    GorseLoggerConfiguration();
    ~GorseLoggerConfiguration();
    GorseLoggerConfiguration(GorseLoggerConfiguration&& other) noexcept;
    GorseLoggerConfiguration& operator=(GorseLoggerConfiguration&& other) noexcept;
    GorseLoggerConfiguration(const GorseLoggerConfiguration&) = delete;
    GorseLoggerConfiguration& operator=(const GorseLoggerConfiguration&) = delete;

    static GorseLoggerConfiguration* GetInstance();

    void setProjectKey(const char* key);
    const char* getProjectKey();
    void setProjectVersion(const char* version);
    // Empty until set; then filled once from the host executable's file version resource.
    const char* getProjectVersion();
    void setServiceZone(_GORSE_SERVICE_ZONE zone);
    _GORSE_SERVICE_ZONE getServiceZone();

    void enableCrashReporter(bool enable);
    bool enableCrashReporter();
    bool isEnableCrashReporter();  // two names, one reader: docs/compatibility.md
    void enableCrashSilenceMode(bool enable);
    bool enableCrashSilenceMode();
    bool isEnableCrashSilenceMode();
    void enableApplyGDPR(bool enable);
    bool enableApplyGDPR();
    bool isEnableApplyGDPR();
    void exposeExternalCrashReporterUI(bool expose);
    bool isExposeExternalCrashReporterUI();

    // Stores the text the external crash reporter shows for a language and rewrites
    // "crashlogmessage.dat" in the project folder of the current project key at once, so set the
    // project key first.
    void setExternalCrashReporterMessage(_GORSE_LANGUAGE_TYPE language, const wchar_t* message);

    // How many of the most recent records a crash report carries as "recentLogs" (0, the default,
    // turns it off; at most 200). Applies to the whole process at once, whichever configuration
    // object it is called on.
    void setCrashRecentLogs(int count);
    int getCrashRecentLogs();

private:
    GorseLoggerConfigurationData* data;
};

// Per-call user fields. Keys must start with an ASCII letter followed by letters, digits, '-' or
// '_'; insert() refuses other keys. An existing key keeps its first value.
class GORSE_LOGGER_API GorseLoggerUserFields {
public:
    GorseLoggerUserFields();
    ~GorseLoggerUserFields();
    GorseLoggerUserFields(GorseLoggerUserFields&& other) noexcept;
    GorseLoggerUserFields& operator=(GorseLoggerUserFields&& other) noexcept;
    GorseLoggerUserFields(const GorseLoggerUserFields&) = delete;
    GorseLoggerUserFields& operator=(const GorseLoggerUserFields&) = delete;

    // The shared instance that CreateGorseLoggerUserFields() hands out.
    static GorseLoggerUserFields* GetInstance();

    bool insert(const char* key, const char* value);
    bool insert(const char* key, const wchar_t* value);
    void erase(const char* key);
    bool find(const char* key);
    int size();
    bool empty();
    void clear();
    // Direct access; entries placed here bypass the key rule.
    std::map<std::string, std::wstring>& getMap();

private:
    std::map<std::string, std::wstring>* fields;
};

class GORSE_LOGGER_API GorseLogger {
public:
    GorseLogger();
    ~GorseLogger();
    GorseLogger(GorseLogger&& other) noexcept;
    GorseLogger& operator=(GorseLogger&& other) noexcept;
    GorseLogger(const GorseLogger&) = delete;
    GorseLogger& operator=(const GorseLogger&) = delete;

    static GorseLogger* GetInstance();

    // Initializes once per process; see the error codes at the top of this file.
    bool initialize(GorseLoggerConfiguration* config) { return initializeImplementation(config); }

    // Installs the library's crash handlers in the host's runtime and remembers the previous ones,
    // which DestroyGorseLogger() puts back. Defined inline so the handlers land in the runtime the
    // host itself links.
    inline void installCrashHandlers();

    // Called once per crash, after the dump is written and before the report is stored, on the
    // library's crash thread while the crashing thread waits.
    void setCrashCallback(void (*callback)(void*), void* context);
    void setUserId(const char* userId);
    void setUserId(const wchar_t* userId);
    const char* getUserId();
    const wchar_t* getUserIdW();

    // Narrow texts of these classes are in the ANSI code page (the C interface's are UTF-8). A user
    // field goes with every later record; an empty value keeps the key's current value (or adds
    // nothing) and still returns true: removeUserField() removes a field.
    bool addUserField(const char* key, const char* value);
    bool addUserField(const char* key, const wchar_t* value);
    bool addCrashField(const char* key, const char* value);
    bool addCrashField(const char* key, const wchar_t* value);
    void removeUserField(const char* key);
    void clearUserFileds();  // spelling kept on purpose: docs/compatibility.md

    void log(_GORSE_LOGGER_LEVEL level, const char* message, GorseLoggerUserFields* fields = nullptr);
    void log(_GORSE_LOGGER_LEVEL level, const wchar_t* message, GorseLoggerUserFields* fields = nullptr);
    void debug(const char* message, GorseLoggerUserFields* fields = nullptr);
    void debug(const wchar_t* message, GorseLoggerUserFields* fields = nullptr);
    void info(const char* message, GorseLoggerUserFields* fields = nullptr);
    void info(const wchar_t* message, GorseLoggerUserFields* fields = nullptr);
    void warn(const char* message, GorseLoggerUserFields* fields = nullptr);
    void warn(const wchar_t* message, GorseLoggerUserFields* fields = nullptr);
    void error(const char* message, GorseLoggerUserFields* fields = nullptr);
    void error(const wchar_t* message, GorseLoggerUserFields* fields = nullptr);
    void fatal(const char* message, GorseLoggerUserFields* fields = nullptr);
    void fatal(const wchar_t* message, GorseLoggerUserFields* fields = nullptr);

    // True once every record logged before the call has been delivered or stored in the
    // failed-log store; false when timeoutMs passed first (also while a post hangs). Call it before
    // the host exits.
    bool flush(unsigned int timeoutMs);

    // The SIGABRT handler that was installed before the library's own, which DestroyGorseLogger()
    // puts back. Kept in the private data, so the object's layout stays what hosts built against
    // earlier headers allocate.
    void setPreviousAbortSignalHandler(GorseAbortSignalHandler handler);
    GorseAbortSignalHandler previousAbortSignalHandler();

private:
    bool initializeImplementation(GorseLoggerConfiguration* config);

    GorseLoggerImpl* impl;

public:
    // Handlers that were installed before the library's own; filled by installCrashHandlers()
    // (or by the host's own installation code) and put back by DestroyGorseLogger().
    LPTOP_LEVEL_EXCEPTION_FILTER previousExceptionFilter;
    GorsePureCallHandler previousPureCallHandler;
    GorseInvalidParameterHandler previousInvalidParameterHandler;
};

}  // namespace logger
}  // namespace gorse

extern "C" {
GORSE_LOGGER_API gorse::logger::GorseLogger* GetGorseLogger();
GORSE_LOGGER_API gorse::logger::GorseLoggerConfiguration* GetGorseLoggerConfiguration();
GORSE_LOGGER_API gorse::logger::GorseLoggerUserFields* CreateGorseLoggerUserFields();
// Puts back the crash handlers that installCrashHandlers() saved (terminate and unexpected
// excepted) and removes the stack overflow handler. It neither stops the sender nor frees
// anything, and initialize() still refuses a second start afterwards: records logged later are
// still sent. The C interface's gorse_shutdown (gorse_logger.h) is the call that ends delivery.
GORSE_LOGGER_API void DestroyGorseLogger();
// Is itself the unhandled-exception filter: pass it to SetUnhandledExceptionFilter.
GORSE_LOGGER_API LONG WINAPI GetHandleException(EXCEPTION_POINTERS* exceptionPointers);
GORSE_LOGGER_API gorse::logger::GorsePureCallHandler GetHandlePureVirtualCall();
GORSE_LOGGER_API gorse::logger::GorseInvalidParameterHandler GetHandleInvalidParameterCall();
GORSE_LOGGER_API gorse::logger::GorseTerminateHandler GetHandleTerminateCall();
GORSE_LOGGER_API gorse::logger::GorseTerminateHandler GetHandlUnexpectedCall();  // sic: docs/compatibility.md
// For signal(SIGABRT, ...): abort() then leaves a dump and a crash report and ends with exit code 3.
GORSE_LOGGER_API gorse::logger::GorseAbortSignalHandler GetHandleAbortSignal();
}

inline void gorse::logger::GorseLogger::installCrashHandlers() {
    previousExceptionFilter = ::SetUnhandledExceptionFilter(&::GetHandleException);
    previousPureCallHandler = ::_set_purecall_handler(::GetHandlePureVirtualCall());
    previousInvalidParameterHandler = ::_set_invalid_parameter_handler(::GetHandleInvalidParameterCall());
    std::set_terminate(::GetHandleTerminateCall());
    gorse::logger::GorseAbortSignalHandler previousAbort = ::signal(SIGABRT, ::GetHandleAbortSignal());
    setPreviousAbortSignalHandler(previousAbort == SIG_ERR ? SIG_DFL : previousAbort);
}
