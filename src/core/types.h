// Value types shared across the library.
#pragma once

#include <map>
#include <string>

namespace gorse {
namespace logger {

// One log: narrow keys (ASCII, byte-wise order) to UTF-16 values. Copied by value between stages.
using LogRecord = std::map<std::string, std::wstring>;

}  // namespace logger
}  // namespace gorse

#include <stdexcept>

namespace gorse {
namespace logger {

// An HRESULT raised as an exception by the few operations that fail that way.
class HResultError : public std::runtime_error {
public:
    explicit HResultError(long hr) : std::runtime_error("HRESULT failure"), hr_(hr) {}
    long hr() const { return hr_; }

private:
    long hr_;
};

}  // namespace logger
}  // namespace gorse
