// The filter chain run before a record is queued.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/types.h"

namespace gorse {
namespace logger {

class IGorseLoggerFilter {
public:
    virtual ~IGorseLoggerFilter() = default;
    // True when the record must be dropped. Each filter gets its own copy.
    virtual bool isFiltered(LogRecord record) = 0;
};

// Filter name to filter; std::map visits the names in byte order, which is the chain order.
using FilterRegistry = std::map<std::string, std::unique_ptr<IGorseLoggerFilter>>;

// Fills an empty registry with the six filters; an existing name keeps its entry.
void createFilters(FilterRegistry& registry);
void destroyFilters(FilterRegistry& registry);
// Runs the chain in name order; true when some filter dropped the record (its name goes to
// droppedBy when that is given).
bool runFilterChain(const FilterRegistry& registry, const LogRecord& record, const std::string** droppedBy = nullptr);

}  // namespace logger
}  // namespace gorse
