// The one exception type the library raises itself: an HRESULT from an operation that fails by
// throwing (a lock that cannot be made, an impossible Base64 size). Callers at the library's
// boundary catch it with everything else.
#pragma once

#include <stdexcept>

namespace gorse {
namespace logger {

class HResultError : public std::runtime_error {
public:
    explicit HResultError(long hr) : std::runtime_error("HRESULT failure"), hr_(hr) {}
    long hr() const { return hr_; }

private:
    long hr_;
};

}  // namespace logger
}  // namespace gorse
