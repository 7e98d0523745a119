// Identifiers: the device id, the session id and every bulk's transaction id come from here.
#pragma once

#include <string>

namespace gorse {
namespace logger {

// A new 36-character identifier (8-4-4-4-12 lower-case hexadecimal). Never empty. Any thread.
std::string createUuid();
// What createUuid falls back to when neither the RPC nor the COM generator works: the same shape,
// drawn from a generator seeded with everything that differs between calls and processes.
std::string createFallbackUuid();

}  // namespace logger
}  // namespace gorse
