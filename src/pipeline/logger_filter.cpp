/*
 * Fills a name-keyed registry with six record filters and asks whether any of them drops a given
 * record. Callers run createFilters first; runFilterChain then reports a drop when filterThatDrops
 * names a filter. A name that is already registered keeps its existing filter.
 */
#include "pipeline/logger_filter.h"

#include "pipeline/duplicate_filter.h"
#include "pipeline/rule_filters.h"

namespace gorse {
namespace logger {

void createFilters(FilterRegistry& registry) {
    // emplace keeps an entry that is already there.
    registry.emplace("LOG_TYPE_FILTER", std::make_unique<GorseLoggerLogTypeFilter>());
    registry.emplace("LOG_LEVEL_FILTER", std::make_unique<GorseLoggerLogLevelFilter>());
    registry.emplace("LOG_DUPLICATE_FILTER", std::make_unique<GorseLoggerDuplicateFilter>());
    registry.emplace("SESSION_LOG_FILTER", std::make_unique<GorseLoggerSessionFilter>());
    registry.emplace("NORMAL_LOG_FILTER", std::make_unique<GorseLoggerNormalFilter>());
    registry.emplace("CRASH_LOG_FILTER", std::make_unique<GorseLoggerCrashFilter>());
}

void destroyFilters(FilterRegistry& registry) { registry.clear(); }

bool runFilterChain(const FilterRegistry& registry, const LogRecord& record) {
    // True means the record is dropped, because filterThatDrops returns a non-empty name.
    return !filterThatDrops(registry, record).empty();
}

std::string filterThatDrops(const FilterRegistry& registry, const LogRecord& record) {
    for (const auto& entry : registry) {
        // Entries with a null filter are skipped. The first filter in registry order that drops
        // the record ends the search, so later filters are never asked.
        if (entry.second && entry.second->isFiltered(record)) return entry.first;
    }
    return std::string();
}

}  // namespace logger
}  // namespace gorse
