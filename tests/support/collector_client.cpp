/*
 * Test-side HTTP client for the collector's control port, plus small text and JSON helpers the
 * tests share. The constructor reads the environment once. It always reads the HTTPS base, but
 * reads host, port and token only when the control URL cracks to a host. Every operation goes
 * through call(), which opens a fresh WinINet session, connection and request and sends the token
 * header. It returns the status, raw body and parsed JSON, with status left at 0 when any step
 * fails. Methods returning data hand back one member of that JSON only on status 200.
 */
#include "support/collector_client.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "support/test_files.h"

namespace gorse {
namespace test {

namespace {

using gorse_test::environment;

// The environment's URLs are ASCII.
std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The token file holds the token alone; a trailing line end (an editor's, echo's) is not part of it.
std::string trimmed(std::string text) {
    const char* space = " \t\r\n";
    // For all-blank text find_last_not_of returns npos and npos + 1 wraps to 0, so this erase
    // empties the string and the next one does nothing.
    text.erase(text.find_last_not_of(space) + 1);
    text.erase(0, text.find_first_not_of(space));
    return text;
}

std::string readControlToken() {
    // The variable wins over the file, and its value is trimmed too.
    std::wstring token = environment(L"GORSE_TEST_CONTROL_TOKEN");
    if (!token.empty()) return trimmed(gorse_test::toUtf8(token));
    std::wstring file = environment(L"GORSE_TEST_CONTROL_TOKEN_FILE");
    if (file.empty()) return std::string();
    // CTest gives the Linux path of the build tree; under Wine that is drive Z:.
    std::wstring path = file[0] == L'/' ? wineUnixPath(gorse_test::toUtf8(file)) : file;
    // An empty `missing` makes an unreadable file yield an empty token instead of the helper's
    // placeholder text.
    return trimmed(gorse_test::readBytes(path, std::string()));
}

std::wstring widen(const std::string& text) {
    std::wstring out;
    // Each byte becomes the code unit of the same value, so only ASCII passes through unchanged.
    for (unsigned char c : text) out += static_cast<wchar_t>(c);
    return out;
}

// Closes on scope exit; call() declares session, connection, request in that order, so the request
// closes first.
struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle() {
        if (handle != nullptr) InternetCloseHandle(handle);
    }
};

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value();
    return root;
}

std::wstring wineUnixPath(const std::string& unixPath) {
    // The text is decoded as UTF-8 first; "/tmp/x.dmp" becomes "Z:\tmp\x.dmp".
    std::wstring path = L"Z:" + gorse_test::fromUtf8(unixPath);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

std::string uniqueProjectKey(const std::string& prefix, const std::string& label) {
    // The atomic count keeps keys distinct when two threads ask in the same millisecond.
    static std::atomic<int> counter{0};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // FILETIME counts 100 ns units, so /10000 gives milliseconds and the modulo keeps the last
    // eight digits, e.g. "p-x-4321-12345678-0".
    return prefix + "-" + label + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(ticks.QuadPart / 10000 % 100000000) + "-" + std::to_string(counter++);
}

std::string urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // Upper-case hex of each nibble: space gives "%20", '/' gives "%2F", and each byte of
            // a UTF-8 character is encoded separately.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Json::Value ScriptedAnswer::toJson() const {
    Json::Value v(Json::objectValue);
    // Status and body are always sent; the rest only when not at their defaults, so a negative
    // delay is omitted like zero.
    v["status"] = status;
    v["body"] = body;
    if (delayMs > 0) v["delay_ms"] = delayMs;
    if (hang) v["hang"] = true;
    if (close) v["close"] = true;
    if (gzip) v["gzip"] = true;
    if (noContentLength) v["no_content_length"] = true;
    if (!path.empty()) v["path"] = path;
    return v;
}

CollectorClient::CollectorClient() {
    // Read even without a control URL, so url() works for tests that only need the HTTPS base.
    collectorBase_ = narrow(environment(L"GORSE_LOGGER_COLLECTOR_URL"));
    std::wstring control = environment(L"GORSE_TEST_CONTROL_URL");
    if (control.empty()) return;
    wchar_t host[256] = {};
    URL_COMPONENTSW parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    // A URL that does not crack or has no host leaves the client unconfigured and the token
    // unread.
    if (!InternetCrackUrlW(control.c_str(), 0, 0, &parts) || host[0] == L'\0') return;
    host_ = host;
    port_ = parts.nPort;
    configured_ = true;
    // An empty token is still kept and sent; the warning says why every request will then be
    // refused.
    token_ = readControlToken();
    if (token_.empty()) {
        std::fprintf(stderr,
                     "collector_client: no control token (GORSE_TEST_CONTROL_TOKEN or GORSE_TEST_CONTROL_TOKEN_FILE);"
                     " the control port will refuse every request\n");
    }
}

std::wstring CollectorClient::wideUrl(const std::string& path) const { return widen(url(path)); }

ControlReply CollectorClient::call(const wchar_t* verb, const std::string& path, const std::string& body) const {
    ControlReply reply;
    if (!configured_) return reply;
    InternetHandle internet, connection, request;
    internet.handle = InternetOpenW(L"GorseLogger tests", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (internet.handle == nullptr) return reply;
    connection.handle =
        InternetConnectW(internet.handle, host_.c_str(), port_, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (connection.handle == nullptr) return reply;
    std::wstring widePath = widen(path);
    request.handle = HttpOpenRequestW(connection.handle, verb, widePath.c_str(), nullptr, nullptr, nullptr,
                                      INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI, 0);
    if (request.handle == nullptr) return reply;
    // A reset waits for hanging connections to let go; give the control port time.
    DWORD limit = 60000;
    InternetSetOptionW(request.handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &limit, sizeof(limit));
    InternetSetOptionW(request.handle, INTERNET_OPTION_SEND_TIMEOUT, &limit, sizeof(limit));
    std::wstring headers = L"Content-Type: application/json\r\n" + widen(kControlTokenHeader) + L": " + widen(token_);
    // A header length of -1 tells WinINet the header text is NUL-terminated; an empty body is sent
    // as no body.
    if (!HttpSendRequestW(request.handle, headers.c_str(), static_cast<DWORD>(-1L),
                          body.empty() ? nullptr : const_cast<char*>(body.data()), static_cast<DWORD>(body.size()))) {
        return reply;
    }
    DWORD status = 0;
    DWORD length = sizeof(status);
    // HTTP_QUERY_FLAG_NUMBER returns the status as a DWORD rather than text.
    if (!HttpQueryInfoW(request.handle, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr)) {
        return reply;
    }
    // The body is read in 16 KiB pieces until a read fails or returns zero bytes.
    std::string text;
    char buffer[16384];
    DWORD got = 0;
    while (InternetReadFile(request.handle, buffer, sizeof(buffer), &got) && got > 0) text.append(buffer, got);
    reply.status = static_cast<int>(status);
    reply.body = text;
    // json stays null when the body is not JSON, such as an empty answer.
    reply.json = parseJson(text);
    return reply;
}

bool CollectorClient::reset() { return call(L"POST", "/reset").ok(); }

// A single answer goes out as a one-element array, the same document the list overload builds.
bool CollectorClient::script(const ScriptedAnswer& answer) { return script(std::vector<ScriptedAnswer>{answer}); }

bool CollectorClient::script(const std::vector<ScriptedAnswer>& answers) {
    Json::Value list(Json::arrayValue);
    for (const ScriptedAnswer& a : answers) list.append(a.toJson());
    return call(L"POST", "/script", compact(list)).ok();
}

bool CollectorClient::setListening(bool enabled) {
    Json::Value v(Json::objectValue);
    v["enabled"] = enabled;
    return call(L"POST", "/listen", compact(v)).ok();
}

Json::Value CollectorClient::requests() {
    ControlReply r = call(L"GET", "/requests");
    // Null on any status but 200, and also when the body lacks a "requests" member.
    return r.ok() ? r.json["requests"] : Json::Value();
}

Json::Value CollectorClient::records(const std::string& project, const std::string& type, const std::string& level) {
    std::string query;
    // Empty values are skipped; the first kept one opens with '?', later ones join with '&', so
    // project "p 1" and level "error" give "/records?project=p%201&level=error".
    auto add = [&query](const char* name, const std::string& value) {
        if (value.empty()) return;
        query += query.empty() ? "?" : "&";
        query += name;
        query += "=" + urlEncode(value);
    };
    add("project", project);
    add("type", type);
    add("level", level);
    ControlReply r = call(L"GET", "/records" + query);
    return r.ok() ? r.json["records"] : Json::Value();
}

Json::Value CollectorClient::crashes() {
    ControlReply r = call(L"GET", "/crashes");
    return r.ok() ? r.json["crashes"] : Json::Value();
}

bool CollectorClient::putSettings(const std::string& projectKey, const std::string& document) {
    // The key is encoded as one segment, so a '/' in it cannot add a path level.
    return call(L"PUT", "/settings/" + urlEncode(projectKey), document).ok();
}

bool CollectorClient::deleteSettings(const std::string& projectKey) {
    return call(L"DELETE", "/settings/" + urlEncode(projectKey)).ok();
}

}  // namespace test
}  // namespace gorse
