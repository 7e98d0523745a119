// The record every stage passes on: one log as narrow keys (ASCII, byte-wise order) to UTF-16
// values. Copied by value between stages; every value becomes a JSON string on the wire.
#pragma once

#include <map>
#include <string>

namespace gorse {
namespace logger {

using LogRecord = std::map<std::string, std::wstring>;

}  // namespace logger
}  // namespace gorse
