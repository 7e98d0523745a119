// The facade's log calls: every one builds a "NORMAL" record on the calling thread and hands it to
// the log queue's filter chain. They take no lock of their own; the queue guards its identity
// data and its pending list.
#include <GorseLogger.h>

#include <map>
#include <string>
#include <utility>

#include "core/log_record.h"
#include "transport/log_queue.h"
#include "transport/text_convert.h"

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
    addCommonFields(queue, "NORMAL", record);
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

// Each level's narrow and wide call is log() at that level; one definition keeps the ten exported
// members from drifting apart.
#define GORSE_DEFINE_LEVEL_CALLS(name, level)                                                                   \
    void GorseLogger::name(const char* message, GorseLoggerUserFields* fields) { log(level, message, fields); } \
    void GorseLogger::name(const wchar_t* message, GorseLoggerUserFields* fields) { log(level, message, fields); }

GORSE_DEFINE_LEVEL_CALLS(debug, GORSE_LOGGER_LEVEL_DEBUG)
GORSE_DEFINE_LEVEL_CALLS(info, GORSE_LOGGER_LEVEL_INFO)
GORSE_DEFINE_LEVEL_CALLS(warn, GORSE_LOGGER_LEVEL_WARN)
GORSE_DEFINE_LEVEL_CALLS(error, GORSE_LOGGER_LEVEL_ERROR)
GORSE_DEFINE_LEVEL_CALLS(fatal, GORSE_LOGGER_LEVEL_FATAL)

#undef GORSE_DEFINE_LEVEL_CALLS

}  // namespace logger
}  // namespace gorse
