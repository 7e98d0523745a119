// Test-side client of the development collector's control port (plain HTTP on loopback), for
// every integration test that talks to the collector: script the next answers, read back what
// arrived, reset, switch listening off and on, store settings documents.
//
// It uses WinINet directly and nothing of the library's own transport, so a fault there cannot
// hide itself from the tests. Configuration comes from the environment that the CTest fixture
// sets: GORSE_TEST_CONTROL_URL (control port), GORSE_LOGGER_COLLECTOR_URL (HTTPS base) and the
// control token, from GORSE_TEST_CONTROL_TOKEN or else from the file GORSE_TEST_CONTROL_TOKEN_FILE
// names (a Linux path; the fixture writes the token there when it starts the collector). Every
// control request carries the token in the X-Gorse-Control-Token header.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace gorse {
namespace test {

// One scripted answer of the collector's HTTPS port; fields left at their defaults are sent as
// the collector's own defaults.
struct ScriptedAnswer {
    int status = 200;
    std::string body;
    int delayMs = 0;
    bool hang = false;             // read the request, never answer
    bool close = false;            // close the connection without an answer
    bool gzip = false;             // gzip the body, with Content-Encoding
    bool noContentLength = false;  // chunked answer without Content-Length
    std::string path;              // only requests whose path starts with this (empty: any)

    Json::Value toJson() const;
};

struct ControlReply {
    int status = 0;  // 0: the control port could not be reached
    std::string body;
    Json::Value json;  // null unless the body is JSON
    bool ok() const { return status == 200; }
};

class CollectorClient {
public:
    // Reads the environment.
    CollectorClient();

    // True when GORSE_TEST_CONTROL_URL names a control port.
    bool configured() const { return configured_; }
    // The collector's control token (empty when the environment gives none: every control
    // request then gets 403).
    const std::string& controlToken() const { return token_; }
    // "https://localhost:<port>" as the tests' environment gives it (empty when unset).
    const std::string& collectorBase() const { return collectorBase_; }
    // collectorBase() + path, narrow and wide.
    std::string url(const std::string& path) const { return collectorBase_ + path; }
    std::wstring wideUrl(const std::string& path) const;

    bool reset();
    bool script(const ScriptedAnswer& answer);
    bool script(const std::vector<ScriptedAnswer>& answers);
    bool setListening(bool enabled);
    // Arrays of the objects the control port returns (null on failure).
    Json::Value requests();
    Json::Value records(const std::string& project = "", const std::string& type = "", const std::string& level = "");
    Json::Value crashes();
    // Stores `document` as given (it need not be JSON) as the project's settings.
    bool putSettings(const std::string& projectKey, const std::string& document);
    bool deleteSettings(const std::string& projectKey);

    // One request to the control port.
    ControlReply call(const wchar_t* verb, const std::string& path, const std::string& body = std::string()) const;

private:
    bool configured_ = false;
    std::wstring host_;
    unsigned short port_ = 0;
    std::string collectorBase_;
    std::string token_;
};

// The header that carries the control token.
constexpr const char* kControlTokenHeader = "X-Gorse-Control-Token";

// Percent-encodes everything but unreserved characters (for query values and path segments).
std::string urlEncode(const std::string& text);

// The JSON value of a text; null when it is not JSON.
Json::Value parseJson(const std::string& text);

// Where a path the collector reports (a stored dump's, on the Linux side) is seen under Wine:
// the Linux root is drive Z:.
std::wstring wineUnixPath(const std::string& unixPath);

// A project key no earlier run used, "<prefix>-<label>-<pid>-<time>-<count>": its failed-log
// folder and its collector records start empty.
std::string uniqueProjectKey(const std::string& prefix, const std::string& label);

}  // namespace test
}  // namespace gorse
