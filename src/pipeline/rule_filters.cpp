/*
 * Decides for each record whether a filter drops it. Each isFiltered fetches the current
 * LogSettings and returns false at once when its switch lets everything through. Otherwise it
 * compares the record's "logType" (through recordType) or the record's level against the settings.
 */
#include "pipeline/rule_filters.h"

#include "record/log_record.h"
#include "record/log_settings.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {

std::string recordType(const LogRecord& record) {
    auto it = record.find("logType");
    // A missing key yields an empty type, which matches none of "CRASH", "NORMAL" or "SESSION".
    if (it == record.end()) return std::string();
    return wideToAcp(it->second);
}

bool GorseLoggerCrashFilter::isFiltered(LogRecord record) {
    // With the switch on, every record passes whatever its type; with it off, only records of this
    // one type are dropped.
    if (LogSettings::current()->crashEnable) return false;
    return recordType(record) == "CRASH";
}

bool GorseLoggerNormalFilter::isFiltered(LogRecord record) {
    if (LogSettings::current()->logEnable) return false;
    return recordType(record) == "NORMAL";
}

bool GorseLoggerSessionFilter::isFiltered(LogRecord record) {
    if (LogSettings::current()->sessionEnable) return false;
    return recordType(record) == "SESSION";
}

bool GorseLoggerLogLevelFilter::isFiltered(LogRecord record) {
    // One snapshot serves both the switch and the threshold, so they cannot come from two
    // different settings.
    std::shared_ptr<const LogSettings> settings = LogSettings::current();
    if (!settings->logLevelFilterEnable) return false;
    // The test is strictly below, so a record exactly at the threshold level passes.
    return levelOf(record) < settings->logLevel;
}

bool GorseLoggerLogTypeFilter::isFiltered(LogRecord record) {
    std::shared_ptr<const LogSettings> settings = LogSettings::current();
    if (!settings->logTypeFilterEnable) return false;
    std::string type = recordType(record);
    // The scan uses exact string equality, and an empty list drops nothing.
    for (const std::string& dropped : settings->logTypes) {
        if (type == dropped) return true;
    }
    return false;
}

}  // namespace logger
}  // namespace gorse
