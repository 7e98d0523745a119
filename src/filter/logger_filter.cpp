/*
 * Fills, clears and runs the map of record filters; runFilterChain walks it in key order and stops
 * at the first filter that drops the record, so later filters never see that record.
 */
#include "filter/logger_filter.h"

#include "filter/duplicate_filter.h"
#include "filter/rule_filters.h"

namespace gorse {
namespace logger {

void createFilters(FilterRegistry& registry) {
    // emplace keeps an entry that is already there.
    registry.emplace("LOG_TYPE_FILTER", std::make_unique<GorseLoggerLogTypeFilter>());
    registry.emplace("LOG_LEVEL_FILTER", std::make_unique<GorseLoggerLogLevelFilter>());
    registry.emplace("LOG_DUPLICATE_FILTER", std::make_unique<GorseLoggerDuplicateFilter>());
    registry.emplace("SESSION_LOG_FILTER", std::make_unique<GorseLoggerSessionFilter>());
    registry.emplace("NORMAL_LOG_FILTER", std::make_unique<GorseLoggerNormalFilter>());
    // Inserted last but run first: by byte order CRASH_LOG_FILTER comes before the three LOG_
    // names, then NORMAL, then SESSION.
    registry.emplace("CRASH_LOG_FILTER", std::make_unique<GorseLoggerCrashFilter>());
}

void destroyFilters(FilterRegistry& registry) { registry.clear(); }

bool runFilterChain(const FilterRegistry& registry, const LogRecord& record, const std::string** droppedBy) {
    for (const auto& entry : registry) {
        // A null entry is skipped, never dropping anything; the pointer stored in droppedBy names
        // the map key and dangles once destroyFilters clears the registry.
        if (entry.second && entry.second->isFiltered(record)) {
            if (droppedBy != nullptr) *droppedBy = &entry.first;
            return true;
        }
    }
    return false;
}

}  // namespace logger
}  // namespace gorse
