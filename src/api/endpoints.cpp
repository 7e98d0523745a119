/*
 * Turns a service zone into the collector and settings URLs. builtInEndpoints supplies the zone's
 * base URLs from build-time values, serviceEndpoints lets two environment variables replace either
 * base, and the builders append the log version and, for settings, the percent-encoded project
 * key. buildServiceUrls runs that whole chain and fails only for a zone number with no built-in
 * pair.
 */
#include "api/endpoints.h"

#include <windows.h>

#include <cctype>
#include <vector>

#ifndef GORSE_COLLECTOR_URL_ALPHA
#error "the endpoint base URLs come from the build (CMake cache variables GORSE_*_URL_*)"
#endif

namespace gorse {
namespace logger {

const char kLogVersion[] = "v2";

namespace {

// Reads one environment variable; false when it is not set.
bool readEnvironment(const wchar_t* name, std::wstring& value) {
    DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return false;
    // Sized from the first call's answer, plus one spare character.
    std::vector<wchar_t> buffer(needed + 1, L'\0');
    DWORD got = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A count at or above the buffer size means the value grew between the two calls, so it is
    // treated as unset.
    if (got == 0 || got >= buffer.size()) return false;
    value.assign(buffer.data(), got);
    return true;
}

// Replaces `base` with the variable's value when that is an acceptable URL.
void applyOverride(const wchar_t* name, std::string& base) {
    std::wstring value;
    if (!readEnvironment(name, value)) return;
    // URLs of the override are plain ASCII; anything else would not survive the narrow text
    // that the exchanges and the crash reporter's command line carry.
    std::string narrow;
    bool ascii = true;
    for (wchar_t c : value) {
        // The cast below mangles such characters, but the flag rejects the whole value before the
        // text is used.
        if (c >= 0x80) ascii = false;
        narrow += static_cast<char>(c);
    }
    std::string accepted;
    if (ascii && acceptBaseUrlOverride(narrow, accepted)) {
        base = accepted;
        return;
    }
    std::wstring message = L"GorseLogger: ";
    message += name;
    message += L" ignored: not an https:// base URL";
    OutputDebugStringW(message.c_str());
}

}  // namespace

bool builtInEndpoints(int zone, ServiceEndpoints& endpoints) {
    switch (zone) {
        case 0:
            endpoints = {GORSE_COLLECTOR_URL_ALPHA, GORSE_SETTINGS_URL_ALPHA};
            return true;
        case 1:
            endpoints = {GORSE_COLLECTOR_URL_BETA, GORSE_SETTINGS_URL_BETA};
            return true;
        case 2:
            endpoints = {GORSE_COLLECTOR_URL_REAL, GORSE_SETTINGS_URL_REAL};
            return true;
        // Any other zone number fails and leaves endpoints untouched.
        default:
            return false;
    }
}

bool serviceEndpoints(int zone, ServiceEndpoints& endpoints) {
    ServiceEndpoints result;
    if (!builtInEndpoints(zone, result)) return false;
    applyOverride(L"GORSE_LOGGER_COLLECTOR_URL", result.collectorBase);
    applyOverride(L"GORSE_LOGGER_SETTINGS_URL", result.settingsBase);
    // Copied only after every step so the caller's endpoints change only on success.
    endpoints = result;
    return true;
}

// A base B gives B/v2/log; the base carries no trailing slash when it came from an override,
// because acceptBaseUrlOverride trims them.
std::string buildCollectorUrl(const std::string& collectorBase) { return collectorBase + "/" + kLogVersion + "/log"; }

std::string buildSettingsUrl(const std::string& settingsBase, const std::string& projectKey) {
    return settingsBase + "/" + kLogVersion + "/" + encodePathSegment(projectKey) + "/logsconf";
}

bool buildServiceUrls(int zone, const std::string& projectKey, std::string& collectorUrl, std::string& settingsUrl) {
    ServiceEndpoints endpoints;
    if (!serviceEndpoints(zone, endpoints)) return false;
    collectorUrl = buildCollectorUrl(endpoints.collectorBase);
    settingsUrl = buildSettingsUrl(endpoints.settingsBase, projectKey);
    return true;
}

// A departure from inserting the key unchanged: docs/compatibility.md.
std::string encodePathSegment(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    // Only a key that is exactly "." or ".." has its dots encoded ("." becomes %2E), so it cannot
    // act as a dot segment; "a.b" keeps its dot.
    const bool dotsOnly = text == "." || text == "..";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '~' || (c == '.' && !dotsOnly);
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble first: byte 0xC3 becomes %C3, and a space becomes %20.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool acceptBaseUrlOverride(const std::string& value, std::string& base) {
    static const char kScheme[] = "https://";
    const size_t schemeLength = sizeof(kScheme) - 1;
    if (value.size() <= schemeLength) return false;
    for (size_t i = 0; i < schemeLength; ++i) {
        // The scheme matches in any case, and the accepted base keeps the value's own casing.
        if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
    }
    for (unsigned char c : value) {
        // Spaces, control characters and DEL anywhere refuse the whole value.
        if (c <= 0x20 || c == 0x7F) return false;
    }
    std::string trimmed = value;
    while (trimmed.size() > schemeLength && trimmed.back() == '/') trimmed.pop_back();
    // Something must name the host: "https://" followed by a path alone is not a base URL.
    char first = trimmed.size() > schemeLength ? trimmed[schemeLength] : '\0';
    if (first == '\0' || first == '/' || first == '?' || first == '#') return false;
    base = trimmed;
    return true;
}

}  // namespace logger
}  // namespace gorse
