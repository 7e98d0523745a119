/*
 * Encodes bytes as Base64 with CR LF after each 76-character line. readFileAsBase64 reads the
 * whole file through readFileBytes and sizes an output buffer with base64EncodedLength. It then
 * encodes with base64Encode and copies only the characters written. Every failure becomes
 * errorText instead of an exception from the read.
 */
#include "platform/base64.h"

#include <windows.h>

#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text_convert.h"
#include "platform/text_format.h"

namespace gorse {
namespace logger {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool readFileAsBase64(const std::wstring& path, std::string& base64, std::string& errorText) {
    std::vector<unsigned char> bytes;
    long long fileSize = 0;
    ReadError error = ReadError::None;
    const std::string shownPath = wideToAcp(path);
    if (!readFileBytes(path, kMaxBase64FileSize, bytes, fileSize, error)) {
        // fileSize is a long long but is printed with %d, so sizes above INT_MAX are clamped to
        // 0x7FFFFFFF.
        int size = fileSize > 0x7FFFFFFFLL ? 0x7FFFFFFF : static_cast<int>(fileSize);
        if (error == ReadError::Open) {
            errorText = formatText("Open file(%s) is failed", shownPath.c_str());
        } else if (error == ReadError::Size) {
            errorText = formatText("Get file size(%d) is failed.", size);
        } else {
            errorText = formatText("Read file(%s) is failed: %s", shownPath.c_str(), lastErrorText().c_str());
        }
        return false;
    }
    const int size = static_cast<int>(bytes.size());
    int capacity = base64EncodedLength(size);
    std::vector<char> out(static_cast<size_t>(capacity));
    int written = capacity;
    if (!base64Encode(bytes.data(), size, out.data(), &written)) {
        errorText = formatText("Get file size(%d) is failed.", size);
        return false;
    }
    // The capacity is an upper bound and can exceed the characters actually written.
    base64.assign(out.data(), static_cast<size_t>(written));
    return true;
}

int base64EncodedLength(int sourceLength) {
    long long n = sourceLength;
    if (n < 0 || 4 * n > 2147483647LL) throw HResultError(static_cast<long>(E_FAIL));
    // The estimate 4n/3 plus n%3 leaves room for the padded tail. For example, n=1 gives 1+1=2,
    // which the rounding below raises to 4, and the line-break term adds 2, so 6 for the 4
    // characters written.
    long long r = (4 * n) / 3 + (n % 3);
    long long base = r;
    // Rounds the last line's character count up to a multiple of 4; a count that is an exact
    // multiple of 76 is left as it is.
    if (r % 76 != 0 && (r % 76) % 4 != 0) r += 4 - ((r % 76) % 4);
    // Two bytes per line break plus one spare line. For example, n=57 gives r=76 and then
    // 76+2*2=80, against 78 characters written.
    r += 2 * (base / 76 + 1);
    return static_cast<int>(r);
}

bool base64Encode(const unsigned char* source, int sourceLength, char* dest, int* destLength) {
    if (source == nullptr || dest == nullptr || destLength == nullptr || sourceLength < 0) return false;
    if (*destLength < base64EncodedLength(sourceLength)) return false;
    int groups = sourceLength / 3;
    int out = 0;
    int lineChars = 0;
    for (int g = 0; g < groups; ++g) {
        const unsigned char* p = source + 3 * g;
        // Three bytes are packed big-endian into 24 bits, and each 6-bit slice indexes kAlphabet.
        // For example, bytes 00 00 01 give v=1 and "AAAB".
        unsigned int v = (static_cast<unsigned int>(p[0]) << 16) | (static_cast<unsigned int>(p[1]) << 8) | p[2];
        dest[out++] = kAlphabet[(v >> 18) & 0x3F];
        dest[out++] = kAlphabet[(v >> 12) & 0x3F];
        dest[out++] = kAlphabet[(v >> 6) & 0x3F];
        dest[out++] = kAlphabet[v & 0x3F];
        lineChars += 4;
        if (lineChars == 76) {
            dest[out++] = '\r';
            dest[out++] = '\n';
            lineChars = 0;
        }
    }
    // Every line, the last (possibly empty) one included, gets CR LF and the very last one is
    // taken back: a full final line keeps its break, a partial or empty one has none.
    int tail = sourceLength % 3;
    const unsigned char* p = source + 3 * groups;
    if (tail == 1) {
        // A single leftover byte yields two characters and two '=' pads; for example, 0xFF gives
        // "/w==".
        unsigned int v = static_cast<unsigned int>(p[0]) << 16;
        dest[out++] = kAlphabet[(v >> 18) & 0x3F];
        dest[out++] = kAlphabet[(v >> 12) & 0x3F];
        dest[out++] = '=';
        dest[out++] = '=';
    } else if (tail == 2) {
        unsigned int v = (static_cast<unsigned int>(p[0]) << 16) | (static_cast<unsigned int>(p[1]) << 8);
        dest[out++] = kAlphabet[(v >> 18) & 0x3F];
        dest[out++] = kAlphabet[(v >> 12) & 0x3F];
        dest[out++] = kAlphabet[(v >> 6) & 0x3F];
        dest[out++] = '=';
    }
    *destLength = out;
    return true;
}

}  // namespace logger
}  // namespace gorse
