#include "filter/logger_filter.h"

namespace gorse {
namespace logger {

void createFilters(FilterRegistry& registry) { (void)registry; }

void destroyFilters(FilterRegistry& registry) { registry.clear(); }

bool runFilterChain(const FilterRegistry& registry, const LogRecord& record) {
    for (const auto& entry : registry) {
        if (entry.second && entry.second->isFiltered(record)) return true;
    }
    return false;
}

}  // namespace logger
}  // namespace gorse
