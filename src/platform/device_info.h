// Facts about the machine and the library that records carry: SDK version, country, device
// identifier and operating-system name.
// Every function may run on any thread; all results are narrow ASCII texts.
#pragma once

#include <cstddef>
#include <string>

namespace gorse {
namespace logger {

// What every record says about the machine and the library, read together.
struct DeviceFacts {
    std::string deviceId;
    std::string osName;
    std::string countryCode;
    std::string sdkVersion;
};
// Reads each fact now (deviceId.db included).
DeviceFacts readDeviceFacts();

// The SDK's version, "1.0.0.5": the CMake project's VERSION, fixed at build time. The text lives
// as long as the module.
const char* sdkVersionText();
std::string getSdkVersion();

// Two-letter code of the system default locale's country, or "UNKNOWN".
std::string getCountryCode();
// The two-letter code paired with a three-letter ISO 3166-1 code (exact, case-sensitive), or
// "UNKNOWN".
std::string countryCodeForAlpha3(const std::string& alpha3);

struct CountryCodePair {
    const char* alpha3;
    const char* alpha2;
};
// The constant ISO 3166-1 table (alpha-3, alpha-2).
const CountryCodePair* countryCodeTable(size_t* count);

// The persistent identifier kept in "deviceId.db" under the storage root; created on first use.
// Empty when the storage root is unavailable or the file can be neither read nor written.
std::string getDeviceId();

// "<name>(<major>.<minor>)", e.g. "Windows 10(10.0)". The workstation version is asked for once.
std::string getOsName();
// The name of a system version; serverR2 matters only for 5.2. "Windows(unknown)" when unknown.
std::string osNameFor(unsigned major, unsigned minor, bool isServer, bool serverR2);

}  // namespace logger
}  // namespace gorse
