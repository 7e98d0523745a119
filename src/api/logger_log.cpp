// The facade's log calls: every one builds a "NORMAL" record on the calling thread and hands it to
// the log queue's filter chain. They take no lock of their own; the queue guards its identity
// data and its pending list.
#include <GorseLogger.h>

#include <map>
#include <string>
#include <utility>

#include "record/identity.h"
#include "record/log_record.h"
#include "record/log_settings.h"
#include "pipeline/log_queue.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

using FieldMap = std::map<std::string, std::wstring>;

// A private copy, so the caller may change or destroy its object while the record travels on.
FieldMap copyPerCallFields(GorseLoggerUserFields* fields) {
    if (fields == nullptr) return FieldMap();
    return fields->getMap();
}

void finishAndEnqueue(LogRecord& record, const FieldMap& perCallFields) {
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    addCommonFields(*currentIdentity(), LogSettings::current()->applyGDPR, "NORMAL", record);
    // Written last, so a per-call field replaces a global user field under the same key.
    for (const auto& field : perCallFields) putUserField(record, field.first, field.second);
    enqueueRecord(queue, "NORMAL", std::move(record));
}

// Logging must never throw into the host: an allocation failure costs this one record only.
template <typename Char>
void logRecord(int level, const Char* message, GorseLoggerUserFields* fields) {
    try {
        FieldMap perCallFields = copyPerCallFields(fields);
        LogRecord record;
        if constexpr (sizeof(Char) == sizeof(char)) {
            buildLogRecord(record, "NORMAL", level, safeText(message));
        } else {
            buildLogRecordW(record, "NORMAL", level, safeText(message));
        }
        finishAndEnqueue(record, perCallFields);
    } catch (...) {
    }
}

}  // namespace

void GorseLogger::log(_GORSE_LOGGER_LEVEL level, const char* message, GorseLoggerUserFields* fields) {
    logRecord(static_cast<int>(level), message, fields);
}

void GorseLogger::log(_GORSE_LOGGER_LEVEL level, const wchar_t* message, GorseLoggerUserFields* fields) {
    logRecord(static_cast<int>(level), message, fields);
}

void GorseLogger::debug(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_DEBUG, message, fields); }
void GorseLogger::debug(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_DEBUG, message, fields); }

void GorseLogger::info(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_INFO, message, fields); }
void GorseLogger::info(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_INFO, message, fields); }

void GorseLogger::warn(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_WARN, message, fields); }
void GorseLogger::warn(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_WARN, message, fields); }

void GorseLogger::error(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_ERROR, message, fields); }
void GorseLogger::error(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_ERROR, message, fields); }

void GorseLogger::fatal(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_FATAL, message, fields); }
void GorseLogger::fatal(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_FATAL, message, fields); }

}  // namespace logger
}  // namespace gorse
