// Gzip (RFC 1952) packing of request bodies, with zlib linked statically.
#pragma once

#include <cstddef>
#include <string>

namespace gorse {
namespace logger {

// Packs `size` bytes at `data` into one gzip member in `out` (replaced). False when zlib or the
// heap refuses; `out` is then empty. Never throws.
bool gzipPack(const char* data, size_t size, std::string& out);

}  // namespace logger
}  // namespace gorse
