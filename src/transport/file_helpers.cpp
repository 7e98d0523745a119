/*
 * Helpers for the transport layer: a file read whole and turned into base64 text, a sizing rule
 * and an encoder that work together, Windows error text, printf-style formatting, and conversion
 * between records and compact JSON. readFileAsBase64 sizes its output buffer with
 * base64EncodedLength and hands it to base64Encode, which refuses any buffer smaller than that
 * rule. mapToJson writes a record through writeCompactJson. jsonToMap reads one back, turning each
 * member into text with jsonValueToText.
 */
#include "transport/file_helpers.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <sstream>
#include <vector>

#include "transport/text_convert.h"

namespace gorse {
namespace logger {
namespace {

// The standard base64 alphabet: each 6-bit group, 0 to 63, picks one character.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool readFileAsBase64(const std::string& path, std::string& base64, std::string& errorText) {
    FILE* file = nullptr;
    errno_t openError = fopen_s(&file, path.c_str(), "rb");
    if (openError != 0) {
        errorText = formatText("Open file(%s) is failed", path.c_str());
        return false;
    }
    if (file == nullptr) {
        errorText = formatText("Open file(%s) is failed: %s", path.c_str(), lastErrorText().c_str());
        return false;
    }
    fseek(file, 0, SEEK_END);
    long long position = _ftelli64(file);
    // Sizes above INT_MAX become INT_MAX, so the size check below treats any larger file as too
    // large.
    int size = position > 0x7FFFFFFFLL ? 0x7FFFFFFF : static_cast<int>(position);
    fseek(file, 0, SEEK_SET);
    // An empty file is refused as well as an oversized one; a seek or tell failure gives a size
    // below 1 and lands here too.
    if (size < 1 || size > kMaxBase64FileSize) {
        fclose(file);
        errorText = formatText("Get file size(%d) is failed.", size);
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(size), 0);
    size_t read = fread(buffer.data(), 1, static_cast<size_t>(size), file);
    fclose(file);
    if (read == 0) {
        errorText = formatText("Read file(%s) is failed: %s", path.c_str(), lastErrorText().c_str());
        return false;
    }
    // For example, 57 bytes give 76 characters plus room for two line breaks: 80.
    int capacity = base64EncodedLength(size);
    std::vector<char> out(static_cast<size_t>(capacity));
    int written = capacity;
    if (!base64Encode(buffer.data(), size, out.data(), &written)) {
        errorText = formatText("Get file size(%d) is failed.", size);
        return false;
    }
    base64.assign(out.data(), static_cast<size_t>(written));
    return true;
}

// Base64 length with a CR LF allowance. Example: n = 4 gives 16 / 3 + 1 = 6, rounded up to 8
// within its line, plus 2 * (6 / 76 + 1) = 2 for breaks, so 10. Negative sizes, and sizes whose 4
// * n passes INT_MAX, throw instead of returning.
int base64EncodedLength(int sourceLength) {
    long long n = sourceLength;
    if (n < 0 || 4 * n > 2147483647LL) throw HResultError(static_cast<long>(E_FAIL));
    long long r = (4 * n) / 3 + (n % 3);
    long long base = r;
    if (r % 76 != 0 && (r % 76) % 4 != 0) r += 4 - ((r % 76) % 4);
    r += 2 * (base / 76 + 1);
    return static_cast<int>(r);
}

bool base64Encode(const unsigned char* source, int sourceLength, char* dest, int* destLength) {
    if (source == nullptr || dest == nullptr || destLength == nullptr || sourceLength < 0) return false;
    // This also throws, from base64EncodedLength, for a size too large to measure.
    if (*destLength < base64EncodedLength(sourceLength)) return false;
    int groups = sourceLength / 3;
    int out = 0;
    int lineChars = 0;
    for (int g = 0; g < groups; ++g) {
        const unsigned char* p = source + 3 * g;
        unsigned int v = (static_cast<unsigned int>(p[0]) << 16) | (static_cast<unsigned int>(p[1]) << 8) | p[2];
        dest[out++] = kAlphabet[(v >> 18) & 0x3F];
        dest[out++] = kAlphabet[(v >> 12) & 0x3F];
        dest[out++] = kAlphabet[(v >> 6) & 0x3F];
        dest[out++] = kAlphabet[v & 0x3F];
        lineChars += 4;
        // 76 characters are 19 groups, or 57 source bytes, per line.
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

// Reads GetLastError first, so it must run before any other call that could reset the error code.
// The result is "(code)" followed by the system message when one exists, in the ANSI code page.
std::string lastErrorText() {
    DWORD code = GetLastError();
    wchar_t* message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    std::wstring text = L"(" + std::to_wstring(static_cast<unsigned long>(code)) + L")";
    if (message != nullptr) {
        text += message;
        LocalFree(message);
    }
    return wideToAcp(text);
}

std::string formatText(const char* format, ...) {
    if (format == nullptr) return std::string();
    // Text longer than 2047 bytes is cut off by vsnprintf rather than overflowing.
    char buffer[2048] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return std::string(buffer);
}

std::string writeCompactJson(const Json::Value& value) {
    // FastWriter would turn every non-ASCII byte into \u escapes and mangle text that is not
    // UTF-8; the builder with emitUTF8 writes the same compact form with the bytes as they are.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    // The trailing line feed matches the other JSON forms of a record.
    out << '\n';
    return out.str();
}

bool mapToJson(const LogRecord& record, std::string& text) {
    try {
        Json::Value root;
        for (const auto& entry : record) {
            if (entry.first == "handlerName") continue;
            // Every value is written as a UTF-8 string. A failure in conversion or allocation that
            // throws a std::exception becomes a false return.
            root[entry.first] = Json::Value(wideToUtf8(entry.second));
        }
        text = writeCompactJson(root);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool jsonValueToText(const Json::Value& value, std::string& text) {
    try {
        if (value.isNull()) {
            text.clear();
        } else if (value.isString()) {
            text = value.asString();
        } else if (value.isBool()) {
            text = value.asBool() ? "true" : "false";
        } else if (value.isUInt()) {
            text = formatText("%lld", static_cast<long long>(value.asUInt()));
        } else if (value.isInt()) {
            text = formatText("%lld", static_cast<long long>(value.asInt()));
        } else if (value.isNumeric()) {
            text = formatText("%f", value.asDouble());
        } else {
            // Arrays and objects have no text form, so the whole conversion fails.
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool jsonToMap(const std::string& text, LogRecord& record) {
    if (text.empty()) return false;
    try {
        Json::Value root;
        Json::Reader reader;
        if (!reader.parse(text, root) || !root.isObject()) return false;
        // Cleared only after the text parses as an object. A member that fails later leaves the
        // record holding just the members read before it.
        record.clear();
        for (const std::string& name : root.getMemberNames()) {
            std::string value;
            if (!jsonValueToText(root[name], value)) return false;
            record[name] = utf8ToWide(value);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace logger
}  // namespace gorse
