// The C interface: each function forwards to the C++ classes' single instances, so both paths
// give the same records and the same answers to bad arguments. Nothing may throw across this
// boundary: a C caller cannot catch it.
#include <gorse_logger.h>

#include <GorseLogger.h>

#include <cstring>
#include <new>

#include "crash/crash_delivery.h"
#include "pipeline/delivery_stats.h"

using gorse::logger::GorseLogger;
using gorse::logger::GorseLoggerConfiguration;
using gorse::logger::GorseLoggerUserFields;

struct gorse_fields {
    GorseLoggerUserFields fields;
};

namespace {

GorseLoggerConfiguration* config() { return GetGorseLoggerConfiguration(); }
GorseLogger* logger() { return GetGorseLogger(); }

// The C++ log call takes a non-const pointer but only reads the fields.
GorseLoggerUserFields* fieldsOf(const gorse_fields* fields) {
    return fields != nullptr ? const_cast<GorseLoggerUserFields*>(&fields->fields) : nullptr;
}

}  // namespace

extern "C" {

void gorse_config_set_project_key(const char* key) { config()->setProjectKey(key); }

void gorse_config_set_project_version(const char* version) { config()->setProjectVersion(version); }

void gorse_config_set_service_zone(int zone) {
    config()->setServiceZone(static_cast<gorse::logger::_GORSE_SERVICE_ZONE>(zone));
}

void gorse_config_enable_crash_reporter(int enable) { config()->enableCrashReporter(enable != 0); }

void gorse_config_enable_crash_silence_mode(int enable) { config()->enableCrashSilenceMode(enable != 0); }

void gorse_config_enable_apply_gdpr(int enable) { config()->enableApplyGDPR(enable != 0); }

void gorse_config_expose_crash_reporter_ui(int expose) { config()->exposeExternalCrashReporterUI(expose != 0); }

void gorse_config_set_crash_reporter_message(int language, const wchar_t* message) {
    try {
        config()->setExternalCrashReporterMessage(static_cast<gorse::logger::_GORSE_LANGUAGE_TYPE>(language), message);
    } catch (...) {
        // Out of memory while keeping the text: the message stays as it was.
    }
}

void gorse_config_set_crash_recent_logs(int count) { config()->setCrashRecentLogs(count); }

int gorse_initialize(void) { return logger()->initialize(config()) ? 1 : 0; }

void gorse_set_user_id(const char* userId) {
    try {
        logger()->setUserId(userId);
    } catch (...) {
    }
}

void gorse_set_user_id_w(const wchar_t* userId) {
    try {
        logger()->setUserId(userId);
    } catch (...) {
    }
}

int gorse_add_user_field(const char* key, const char* value) {
    try {
        return logger()->addUserField(key, value) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int gorse_add_user_field_w(const char* key, const wchar_t* value) {
    try {
        return logger()->addUserField(key, value) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int gorse_add_crash_field(const char* key, const char* value) {
    try {
        return logger()->addCrashField(key, value) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int gorse_add_crash_field_w(const char* key, const wchar_t* value) {
    try {
        return logger()->addCrashField(key, value) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void gorse_remove_user_field(const char* key) {
    try {
        logger()->removeUserField(key);
    } catch (...) {
    }
}

void gorse_clear_user_fields(void) { logger()->clearUserFileds(); }

void gorse_set_crash_callback(void (*callback)(void*), void* context) { logger()->setCrashCallback(callback, context); }

gorse_fields* gorse_fields_create(void) { return new (std::nothrow) gorse_fields(); }

int gorse_fields_insert(gorse_fields* fields, const char* key, const char* value) {
    if (fields == nullptr) return 0;
    try {
        return fields->fields.insert(key, value) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int gorse_fields_insert_w(gorse_fields* fields, const char* key, const wchar_t* value) {
    if (fields == nullptr) return 0;
    try {
        return fields->fields.insert(key, value) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void gorse_fields_destroy(gorse_fields* fields) { delete fields; }

void gorse_log(int level, const char* message, const gorse_fields* fields) {
    logger()->log(static_cast<gorse::logger::_GORSE_LOGGER_LEVEL>(level), message, fieldsOf(fields));
}

void gorse_log_w(int level, const wchar_t* message, const gorse_fields* fields) {
    logger()->log(static_cast<gorse::logger::_GORSE_LOGGER_LEVEL>(level), message, fieldsOf(fields));
}

int gorse_flush(unsigned int timeoutMs) { return logger()->flush(timeoutMs) ? 1 : 0; }

int gorse_get_stats(gorse_stats* out, size_t size) {
    if (out == nullptr || size < GORSE_STATS_MIN_SIZE) return 0;
    gorse::logger::DeliveryStats s = gorse::logger::snapshotDeliveryStats();
    s.crashReportsSent = gorse::logger::crashReportsSent();
    gorse_stats all;
    std::memset(&all, 0, sizeof(all));
    all.size = sizeof(gorse_stats);
    all.records_logged = s.logged;
    all.dropped_by_log_type_filter = s.filteredBy[gorse::logger::kFilterLogType];
    all.dropped_by_log_level_filter = s.filteredBy[gorse::logger::kFilterLogLevel];
    all.dropped_by_duplicate_filter = s.filteredBy[gorse::logger::kFilterDuplicate];
    all.dropped_by_session_filter = s.filteredBy[gorse::logger::kFilterSession];
    all.dropped_by_normal_filter = s.filteredBy[gorse::logger::kFilterNormal];
    all.dropped_by_crash_filter = s.filteredBy[gorse::logger::kFilterCrash];
    all.records_delivered = s.delivered;
    all.records_stored = s.stored;
    all.records_resent = s.resent;
    all.dropped_memory_cap = s.droppedMemoryCap;
    all.dropped_store_cap = s.droppedStoreCap;
    all.dropped_unreadable = s.droppedUnreadable;
    all.dropped_resend_failed = s.droppedResendFailed;
    all.crash_reports_sent = s.crashReportsSent;
    std::memcpy(out, &all, size < sizeof(all) ? size : sizeof(all));
    return 1;
}

}  // extern "C"
