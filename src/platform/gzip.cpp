#include "platform/gzip.h"

#include <zlib.h>

#include <climits>
#include <new>

namespace gorse {
namespace logger {

namespace {

// 15 bits of window plus 16: write a gzip header and trailer instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
// Level 1: log records are repetitive text, which the fastest level already packs nearly as small
// as level 6 (the bench's bulks: 3.84 against 3.80 bytes a record), for much less of the sender
// thread's time, which the next bulk needs.
constexpr int kLevel = 1;

}  // namespace

bool gzipPack(const char* data, size_t size, std::string& out) {
    out.clear();
    // zlib counts its input in uInt; bodies are far below that (bulks 1 MiB, crash records tens).
    if (size > UINT_MAX / 2) return false;
    z_stream stream = {};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    bool ok = false;
    try {
        out.resize(deflateBound(&stream, static_cast<uLong>(size)));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
        stream.avail_out = static_cast<uInt>(out.size());
        // deflateBound leaves room for the whole output, so one call finishes the member.
        if (deflate(&stream, Z_FINISH) == Z_STREAM_END) {
            out.resize(stream.total_out);
            ok = true;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    deflateEnd(&stream);
    if (!ok) out.clear();
    return ok;
}

}  // namespace logger
}  // namespace gorse
