#include <GorseLogger.h>

#include <utility>

#include "record/field_keys.h"
#include "api/logger_impl.h"
#include "api/public_error.h"
#include "crash/crash_reporter.h"
#include "platform/text_convert.h"
#include "record/identity.h"
#include "platform/locks.h"

namespace gorse {
namespace logger {
namespace {

// A moved-from logger has no implementation; using it again gets a fresh one instead of a crash.
GorseLoggerImpl& implOf(GorseLoggerImpl*& impl) {
    if (impl == nullptr) impl = new GorseLoggerImpl();
    return *impl;
}

bool storeUserField(const char* key, const std::wstring& value) {
    if (!isValidUserFieldKey(key)) return false;
    // An empty value keeps the old one on purpose (docs/compatibility.md).
    if (!value.empty()) setIdentityUserField(key, value);
    return true;
}

bool storeCrashField(const char* key, const std::wstring& value) {
    if (!isValidUserFieldKey(key)) return false;
    GorseLoggerCrashReporter::instance().addCrashField(key, value);
    return true;
}

}  // namespace

GorseLogger::GorseLogger()
    : impl(new GorseLoggerImpl()),
      previousExceptionFilter(nullptr),
      previousPureCallHandler(nullptr),
      previousInvalidParameterHandler(nullptr) {}

// The implementation is left alive on purpose: the single instance is destroyed at process exit,
// when the sender thread may still be running and must not see its state freed.
GorseLogger::~GorseLogger() { impl = nullptr; }

GorseLogger::GorseLogger(GorseLogger&& other) noexcept
    : impl(other.impl),
      previousExceptionFilter(other.previousExceptionFilter),
      previousPureCallHandler(other.previousPureCallHandler),
      previousInvalidParameterHandler(other.previousInvalidParameterHandler) {
    other.impl = nullptr;
}

GorseLogger& GorseLogger::operator=(GorseLogger&& other) noexcept {
    if (this != &other) {
        GorseLoggerImpl* previous = impl;
        impl = other.impl;
        other.impl = nullptr;
        delete previous;  // runs the shutdown of the logger it held
    }
    previousExceptionFilter = other.previousExceptionFilter;
    previousPureCallHandler = other.previousPureCallHandler;
    previousInvalidParameterHandler = other.previousInvalidParameterHandler;
    return *this;
}

GorseLogger* GorseLogger::GetInstance() {
    static GorseLogger instance;
    return &instance;
}

bool GorseLogger::initializeImplementation(GorseLoggerConfiguration* config) {
    GorseLoggerImpl& data = implOf(impl);
    ExclusiveLock guard(&data.initLock);
    if (data.initialized) {
        reportPublicError(kErrorAlreadyInitialized, L"GorseLogger is already initalized!!", ERROR_ALREADY_INITIALIZED);
        return false;
    }
    std::string projectKey = config != nullptr ? safeText(config->getProjectKey()) : std::string();
    if (projectKey.empty()) {
        reportPublicError(kErrorEmptyProjectSetting, L"ProjectKey is null or empty string!!", ERROR_INVALID_PARAMETER);
        return false;
    }
    data.initialized = data.core->initialize(config);
    return data.initialized;
}

void GorseLogger::setPreviousAbortSignalHandler(GorseAbortSignalHandler handler) {
    implOf(impl).previousAbortSignalHandler = handler;
}

GorseAbortSignalHandler GorseLogger::previousAbortSignalHandler() { return implOf(impl).previousAbortSignalHandler; }

void GorseLogger::setCrashCallback(void (*callback)(void*), void* context) {
    GorseLoggerCrashReporter::instance().setCrashCallback(callback, context);
}

// Narrow texts of the C++ classes are ANSI code page text on purpose: docs/compatibility.md.
void GorseLogger::setUserId(const char* userId) {
    std::string text = safeText(userId);
    setIdentityUserId(acpToWide(text));
    implOf(impl).userId = text;
}

void GorseLogger::setUserId(const wchar_t* userId) {
    std::wstring text = safeText(userId);
    setIdentityUserId(text);
    implOf(impl).userIdW = text;
}

const char* GorseLogger::getUserId() { return implOf(impl).userId.c_str(); }

const wchar_t* GorseLogger::getUserIdW() { return implOf(impl).userIdW.c_str(); }

bool GorseLogger::addUserField(const char* key, const char* value) {
    return storeUserField(key, acpToWide(safeText(value)));
}

bool GorseLogger::addUserField(const char* key, const wchar_t* value) { return storeUserField(key, safeText(value)); }

bool GorseLogger::addCrashField(const char* key, const char* value) {
    return storeCrashField(key, acpToWide(safeText(value)));
}

bool GorseLogger::addCrashField(const char* key, const wchar_t* value) { return storeCrashField(key, safeText(value)); }

void GorseLogger::removeUserField(const char* key) {
    removeIdentityUserField(safeText(key));
}

// Spelling kept on purpose: docs/compatibility.md.
void GorseLogger::clearUserFileds() { clearIdentityUserFields(); }

}  // namespace logger
}  // namespace gorse
