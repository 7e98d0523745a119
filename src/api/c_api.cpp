// The C interface: each function forwards to the C++ classes' single instances, so both paths
// give the same records. What the C interface adds: narrow texts are UTF-8 (the C++ classes read
// them in the ANSI code page), a per-thread cause of the last failure, a version text, and a
// close call. Nothing may throw across this boundary: a C caller cannot catch it, so every
// function turns an exception into its failure answer.
#include <gorse_logger.h>

#include <GorseLogger.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "api/logger_core.h"
#include "api/public_error.h"
#include "crash/crash_delivery.h"
#include "pipeline/delivery_stats.h"
#include "pipeline/log_sender.h"
#include "platform/device_info.h"
#include "platform/locks.h"
#include "platform/text_convert.h"
#include "platform/utf8_decode.h"

using gorse::logger::GorseLogger;
using gorse::logger::GorseLoggerConfiguration;
using gorse::logger::GorseLoggerUserFields;

struct gorse_fields {
    GorseLoggerUserFields fields;
};

namespace {

using namespace gorse::logger;

// The causes gorse_last_error reports; the texts are part of the interface (the header lists them).
enum Cause : uintptr_t {
    kNoCause = 0,
    kEmptyProjectKey,
    kProjectKeyNotUtf8,
    kProjectKeyOutsideCodePage,
    kEmptyProjectVersion,
    kProjectVersionNotUtf8,
    kProjectVersionOutsideCodePage,
    kBadServiceZone,
    kAlreadyInitialized,
    kNotInitialized,
    kShutDown,
    kBadKey,
    kNullFields,
    kBadStatsArgument,
    kFlushDeadline,
    kShutdownIncomplete,
    kOutOfMemory,
    kInternalError,
    kCauseCount
};

const char* const kCauseTexts[kCauseCount] = {
    "",
    "project key is empty",
    "project key is not valid UTF-8",
    "project key has characters outside the ANSI code page",
    "project version is empty and the executable has no version resource",
    "project version is not valid UTF-8",
    "project version has characters outside the ANSI code page",
    "service zone is not GORSE_ZONE_ALPHA, GORSE_ZONE_BETA or GORSE_ZONE_REAL",
    "already initialized",
    "not initialized",
    "shut down",
    "key does not follow the key rule",
    "field set is null",
    "stats pointer is null or size is below GORSE_STATS_MIN_SIZE",
    "flush deadline passed before every record was delivered or stored",
    "shutdown could not deliver or store every record",
    "out of memory",
    "internal error",
};

// The cause lives in a TLS slot as a plain number: nothing is allocated per thread, so nothing has
// to be freed when a thread ends (the library keeps no per-thread destructors; see thread_slot.h).
// The slot itself is given back when the DLL is unloaded, so loading and unloading it before
// initialization does not use up the process's TLS indexes.
struct CauseSlot {
    DWORD index = TlsAlloc();
    ~CauseSlot() {
        if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
    }
};
CauseSlot g_cause;

// TlsGetValue clears the thread's last error and TlsSetValue may change it; the host reads
// GetLastError after gorse_initialize, so both keep it as it was.
void setCause(Cause cause) {
    if (g_cause.index == TLS_OUT_OF_INDEXES) return;
    const DWORD saved = GetLastError();
    TlsSetValue(g_cause.index, reinterpret_cast<void*>(static_cast<uintptr_t>(cause)));
    SetLastError(saved);
}

Cause currentCause() {
    if (g_cause.index == TLS_OUT_OF_INDEXES) return kNoCause;
    const DWORD saved = GetLastError();
    const uintptr_t value = reinterpret_cast<uintptr_t>(TlsGetValue(g_cause.index));
    SetLastError(saved);
    return value < kCauseCount ? static_cast<Cause>(value) : kInternalError;
}

// Runs a function's body; an exception becomes the failure answer with its cause.
template <typename Result, typename Body>
Result guarded(Result failure, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        setCause(kOutOfMemory);
    } catch (...) {
        setCause(kInternalError);
    }
    return failure;
}

template <typename Body>
void guardedVoid(Body body) {
    guarded(0, [&] {
        body();
        return 0;
    });
}

int succeed() {
    setCause(kNoCause);
    return 1;
}

int fail(Cause cause) {
    setCause(cause);
    return 0;
}

// The C interface's life: initialization and shutdown take the lock; log calls read the phase
// without it (a call racing with the shutdown is either refused or captured, and a captured one
// is stored by the shutdown or by the exit spill).
enum Phase { kOpen = 0, kRunning = 1, kClosed = 2 };
SRWLOCK g_lifeLock = SRWLOCK_INIT;
std::atomic<int> g_phase{kOpen};

bool closed() { return g_phase.load() == kClosed; }

// Why the last project key or version given through the C interface was not taken; it stays the
// answer of gorse_initialize until a good text is set.
std::atomic<uintptr_t> g_keyProblem{kNoCause};
std::atomic<uintptr_t> g_versionProblem{kNoCause};

// The single instances; made on first use, where an allocation failure throws into guarded().
GorseLoggerConfiguration* config() { return GorseLoggerConfiguration::GetInstance(); }
GorseLogger* logger() { return GorseLogger::GetInstance(); }

// The C++ log call takes a non-const pointer but only reads the fields.
GorseLoggerUserFields* fieldsOf(const gorse_fields* fields) {
    return fields != nullptr ? const_cast<GorseLoggerUserFields*>(&fields->fields) : nullptr;
}

// Message, user and field values: UTF-8, ill-formed sequences replaced with U+FFFD (a log call
// never loses the rest of its text over one bad byte).
std::wstring valueText(const char* utf8) { return decodeUtf8(utf8); }

// The project key and version become part of folder names and URLs, so they are taken exactly or
// not at all: UTF-8 to the ANSI code page the configuration keeps, without a best-fit character.
Cause toCodePage(const char* utf8, std::string& out, Cause notUtf8, Cause outside) {
    out.clear();
    bool replaced = false;
    const std::wstring wide = decodeUtf8(utf8, &replaced);
    if (replaced) return notUtf8;
    if (wide.empty()) return kNoCause;
    // With UTF-8 as the ANSI code page (a Windows option) the text is taken as it is; that code
    // page accepts no default-character argument.
    if (GetACP() == CP_UTF8) {
        out = utf8;
        return kNoCause;
    }
    BOOL usedDefault = FALSE;
    const int needed = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, &usedDefault);
    if (needed <= 0 || usedDefault) return outside;
    out.assign(static_cast<size_t>(needed), '\0');
    usedDefault = FALSE;
    const int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()),
                                            &out[0], needed, nullptr, &usedDefault);
    if (written != needed || usedDefault) return outside;
    return kNoCause;
}

// Sets the key or version from a UTF-8 text; a text that cannot be taken empties the setting and
// is remembered as gorse_initialize's answer.
void setProjectText(const char* utf8, std::atomic<uintptr_t>& problem, Cause notUtf8, Cause outside,
                    void (GorseLoggerConfiguration::*setter)(const char*)) {
    std::string text;
    const Cause cause = toCodePage(utf8, text, notUtf8, outside);
    problem.store(cause);
    (config()->*setter)(cause == kNoCause ? text.c_str() : nullptr);
    setCause(cause);
}

bool isKnownZone(int zone) { return zone == GORSE_ZONE_ALPHA || zone == GORSE_ZONE_BETA || zone == GORSE_ZONE_REAL; }

int initializeLocked() {
    if (g_phase.load() == kClosed) {
        reportPublicError(kErrorAlreadyInitialized, L"GorseLogger was shut down; it cannot be initialized again",
                          ERROR_ALREADY_INITIALIZED);
        return fail(kShutDown);
    }
    if (g_phase.load() == kOpen) {
        const Cause textProblem = static_cast<Cause>(g_keyProblem.load() != kNoCause ? g_keyProblem.load()
                                                                                      : g_versionProblem.load());
        if (textProblem != kNoCause) {
            reportPublicError(kErrorEmptyProjectSetting, std::wstring(L"gorse_initialize: ") +
                                                             utf8ToWide(kCauseTexts[textProblem]),
                              ERROR_INVALID_PARAMETER);
            return fail(textProblem);
        }
    }
    // The C++ call reports one error code for several causes; the state it read tells them apart.
    const bool keyEmpty = safeText(config()->getProjectKey()).empty();
    const bool versionEmpty = !keyEmpty && safeText(config()->getProjectVersion()).empty();
    const bool zoneBad = !isKnownZone(static_cast<int>(config()->getServiceZone()));
    if (logger()->initialize(config())) {
        g_phase.store(kRunning);
        return succeed();
    }
    if (GetLastError() == ERROR_ALREADY_INITIALIZED) {
        g_phase.store(kRunning);  // initialized through the C++ classes
        return fail(kAlreadyInitialized);
    }
    if (keyEmpty) return fail(kEmptyProjectKey);
    if (versionEmpty) return fail(kEmptyProjectVersion);
    if (zoneBad) return fail(kBadServiceZone);
    return fail(kOutOfMemory);  // the only other way initialization fails
}

}  // namespace

extern "C" {

const char* gorse_last_error(void) { return kCauseTexts[currentCause()]; }

const char* gorse_version(void) { return sdkVersionText(); }

void gorse_config_set_project_key(const char* key) {
    guardedVoid([&] {
        setProjectText(key, g_keyProblem, kProjectKeyNotUtf8, kProjectKeyOutsideCodePage,
                       &GorseLoggerConfiguration::setProjectKey);
    });
}

void gorse_config_set_project_version(const char* version) {
    guardedVoid([&] {
        setProjectText(version, g_versionProblem, kProjectVersionNotUtf8, kProjectVersionOutsideCodePage,
                       &GorseLoggerConfiguration::setProjectVersion);
    });
}

void gorse_config_set_service_zone(int zone) {
    guardedVoid([&] {
        config()->setServiceZone(static_cast<_GORSE_SERVICE_ZONE>(zone));
        setCause(isKnownZone(zone) ? kNoCause : kBadServiceZone);
    });
}

void gorse_config_enable_crash_reporter(int enable) {
    guardedVoid([&] {
        config()->enableCrashReporter(enable != 0);
        succeed();
    });
}

void gorse_config_enable_crash_silence_mode(int enable) {
    guardedVoid([&] {
        config()->enableCrashSilenceMode(enable != 0);
        succeed();
    });
}

void gorse_config_enable_apply_gdpr(int enable) {
    guardedVoid([&] {
        config()->enableApplyGDPR(enable != 0);
        succeed();
    });
}

void gorse_config_expose_crash_reporter_ui(int expose) {
    guardedVoid([&] {
        config()->exposeExternalCrashReporterUI(expose != 0);
        succeed();
    });
}

void gorse_config_set_crash_reporter_message(int language, const wchar_t* message) {
    guardedVoid([&] {
        config()->setExternalCrashReporterMessage(static_cast<_GORSE_LANGUAGE_TYPE>(language), message);
        succeed();
    });
}

void gorse_config_set_crash_recent_logs(int count) {
    guardedVoid([&] {
        config()->setCrashRecentLogs(count);
        succeed();
    });
}

int gorse_initialize(void) {
    return guarded(0, [] {
        ExclusiveLock guard(&g_lifeLock);
        return initializeLocked();
    });
}

int gorse_shutdown(unsigned int timeoutMs) {
    return guarded(0, [&] {
        ExclusiveLock guard(&g_lifeLock);
        if (g_phase.load() == kClosed) return fail(kShutDown);
        if (g_phase.load() == kOpen && !GorseLoggerCore::initializedInProcess()) return fail(kNotInitialized);
        // Closed before the sender stops: from here on, C log calls are refused rather than
        // captured for a sender that will not run again.
        g_phase.store(kClosed);
        return GorseLoggerLogSender::getInstance().shutdown(timeoutMs) ? succeed() : fail(kShutdownIncomplete);
    });
}

void gorse_set_user_id(const char* userId) {
    guardedVoid([&] {
        logger()->setUserId(valueText(userId).c_str());
        succeed();
    });
}

void gorse_set_user_id_w(const wchar_t* userId) {
    guardedVoid([&] {
        logger()->setUserId(userId);
        succeed();
    });
}

int gorse_add_user_field(const char* key, const char* value) {
    return guarded(0, [&] { return logger()->addUserField(key, valueText(value).c_str()) ? succeed() : fail(kBadKey); });
}

int gorse_add_user_field_w(const char* key, const wchar_t* value) {
    return guarded(0, [&] { return logger()->addUserField(key, value) ? succeed() : fail(kBadKey); });
}

int gorse_add_crash_field(const char* key, const char* value) {
    return guarded(0, [&] { return logger()->addCrashField(key, valueText(value).c_str()) ? succeed() : fail(kBadKey); });
}

int gorse_add_crash_field_w(const char* key, const wchar_t* value) {
    return guarded(0, [&] { return logger()->addCrashField(key, value) ? succeed() : fail(kBadKey); });
}

void gorse_remove_user_field(const char* key) {
    guardedVoid([&] {
        logger()->removeUserField(key);
        succeed();
    });
}

void gorse_clear_user_fields(void) {
    guardedVoid([] {
        logger()->clearUserFileds();
        succeed();
    });
}

void gorse_set_crash_callback(void (*callback)(void*), void* context) {
    guardedVoid([&] {
        logger()->setCrashCallback(callback, context);
        succeed();
    });
}

gorse_fields* gorse_fields_create(void) {
    return guarded<gorse_fields*>(nullptr, [] {
        gorse_fields* fields = new gorse_fields();
        setCause(kNoCause);
        return fields;
    });
}

int gorse_fields_insert(gorse_fields* fields, const char* key, const char* value) {
    return guarded(0, [&] {
        if (fields == nullptr) return fail(kNullFields);
        return fields->fields.insert(key, valueText(value).c_str()) ? succeed() : fail(kBadKey);
    });
}

int gorse_fields_insert_w(gorse_fields* fields, const char* key, const wchar_t* value) {
    return guarded(0, [&] {
        if (fields == nullptr) return fail(kNullFields);
        return fields->fields.insert(key, value) ? succeed() : fail(kBadKey);
    });
}

void gorse_fields_destroy(gorse_fields* fields) {
    guardedVoid([&] {
        delete fields;
        succeed();
    });
}

void gorse_log(int level, const char* message, const gorse_fields* fields) {
    guardedVoid([&] {
        if (closed()) {
            fail(kShutDown);
            return;
        }
        logger()->log(static_cast<_GORSE_LOGGER_LEVEL>(level), valueText(message).c_str(), fieldsOf(fields));
        succeed();
    });
}

void gorse_log_w(int level, const wchar_t* message, const gorse_fields* fields) {
    guardedVoid([&] {
        if (closed()) {
            fail(kShutDown);
            return;
        }
        logger()->log(static_cast<_GORSE_LOGGER_LEVEL>(level), message, fieldsOf(fields));
        succeed();
    });
}

int gorse_flush(unsigned int timeoutMs) {
    return guarded(0, [&] {
        if (closed()) return fail(kShutDown);
        if (logger()->flush(timeoutMs)) return succeed();
        return fail(g_phase.load() == kOpen && !GorseLoggerCore::initializedInProcess() ? kNotInitialized
                                                                                       : kFlushDeadline);
    });
}

int gorse_get_stats(gorse_stats* out, size_t size) {
    return guarded(0, [&] {
        if (out == nullptr || size < GORSE_STATS_MIN_SIZE) return fail(kBadStatsArgument);
        DeliveryStats s = snapshotDeliveryStats();
        s.crashReportsSent = crashReportsSent();
        gorse_stats all;
        std::memset(&all, 0, sizeof(all));
        all.size = sizeof(gorse_stats);
        all.records_logged = s.logged;
        all.dropped_by_log_type_filter = s.filteredBy[kFilterLogType];
        all.dropped_by_log_level_filter = s.filteredBy[kFilterLogLevel];
        all.dropped_by_duplicate_filter = s.filteredBy[kFilterDuplicate];
        all.dropped_by_session_filter = s.filteredBy[kFilterSession];
        all.dropped_by_normal_filter = s.filteredBy[kFilterNormal];
        all.dropped_by_crash_filter = s.filteredBy[kFilterCrash];
        all.records_delivered = s.delivered;
        all.records_stored = s.stored;
        all.records_resent = s.resent;
        all.dropped_memory_cap = s.droppedMemoryCap;
        all.dropped_store_cap = s.droppedStoreCap;
        all.dropped_unreadable = s.droppedUnreadable;
        all.dropped_resend_failed = s.droppedResendFailed;
        all.dropped_store_failed = s.droppedStoreFailed;
        all.dropped_closed = s.droppedClosed;
        all.crash_reports_sent = s.crashReportsSent;
        std::memcpy(out, &all, size < sizeof(all) ? size : sizeof(all));
        return succeed();
    });
}

}  // extern "C"
