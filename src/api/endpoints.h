// The collector and settings endpoints of the three service zones.
//
// The base URLs are build settings (CMake cache variables GORSE_COLLECTOR_URL_* and
// GORSE_SETTINGS_URL_*). For self-hosting and tests, the environment variables
// GORSE_LOGGER_COLLECTOR_URL and GORSE_LOGGER_SETTINGS_URL, when set to an https:// URL, replace
// the collector base and the settings base of every zone; any other value is ignored with an
// OutputDebugStringW line.
//
// All functions are safe on any thread; they read the environment on each call.
#pragma once

#include <string>

namespace gorse {
namespace logger {

// Text inserted between a base URL and the service path.
extern const char kLogVersion[];

struct ServiceEndpoints {
    std::string collectorBase;
    std::string settingsBase;
};

// The compiled-in bases of zone 0 (alpha), 1 (beta) or 2 (production); false for other zones.
bool builtInEndpoints(int zone, ServiceEndpoints& endpoints);
// The bases of a zone after the environment overrides; false for zones other than 0, 1, 2.
bool serviceEndpoints(int zone, ServiceEndpoints& endpoints);

// "<collector base>/v2/log".
std::string buildCollectorUrl(const std::string& collectorBase);
// "<settings base>/v2/<project key>/logsconf", the key percent-encoded as a path segment.
std::string buildSettingsUrl(const std::string& settingsBase, const std::string& projectKey);
// Both URLs of a zone for a project; false (outputs untouched) for a zone other than 0, 1, 2.
bool buildServiceUrls(int zone, const std::string& projectKey, std::string& collectorUrl, std::string& settingsUrl);

// A project key as one URL path segment: bytes outside the unreserved set (letters, digits,
// "-", ".", "_", "~") become %XX, and the keys "." and ".." are encoded whole, since a client
// or server would otherwise resolve them as path steps. Ordinary keys come back unchanged.
std::string encodePathSegment(const std::string& text);

// Checks an override value: an https:// URL with a host and no blanks or control characters.
// On success `base` holds it without trailing slashes.
bool acceptBaseUrlOverride(const std::string& value, std::string& base);

}  // namespace logger
}  // namespace gorse
