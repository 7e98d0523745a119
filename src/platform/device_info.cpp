/*
 * Gathers the machine and library facts that records carry. The country comes from the system
 * locale's three-letter country abbreviation, mapped through a constant ISO 3166-1 table. The
 * device identifier is read from, or created and written to, a file under the storage root. The OS
 * name combines a cached NetWkstaGetInfo version with a product-type check made on each call. The
 * version sits in one atomic word, so concurrent callers may race to fill it without locks, and a
 * repeated query just stores the same value.
 */
#include "platform/device_info.h"

// clang-format off
#include <windows.h>
#include <lm.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/files.h"
#include "platform/storage.h"
#include "platform/uuid.h"

namespace gorse {
namespace logger {
namespace {

// The table is sorted by alpha-3 but searched linearly, so its order does not affect results.
const CountryCodePair kCountryCodes[] = {
    {"ABW", "AW"}, {"AFG", "AF"}, {"AGO", "AO"}, {"AIA", "AI"}, {"ALA", "AX"}, {"ALB", "AL"}, {"AND", "AD"},
    {"ARE", "AE"}, {"ARG", "AR"}, {"ARM", "AM"}, {"ASM", "AS"}, {"ATA", "AQ"}, {"ATF", "TF"}, {"ATG", "AG"},
    {"AUS", "AU"}, {"AUT", "AT"}, {"AZE", "AZ"}, {"BDI", "BI"}, {"BEL", "BE"}, {"BEN", "BJ"}, {"BES", "BQ"},
    {"BFA", "BF"}, {"BGD", "BD"}, {"BGR", "BG"}, {"BHR", "BH"}, {"BHS", "BS"}, {"BIH", "BA"}, {"BLM", "BL"},
    {"BLR", "BY"}, {"BLZ", "BZ"}, {"BMU", "BM"}, {"BOL", "BO"}, {"BRA", "BR"}, {"BRB", "BB"}, {"BRN", "BN"},
    {"BTN", "BT"}, {"BVT", "BV"}, {"BWA", "BW"}, {"CAF", "CF"}, {"CAN", "CA"}, {"CCK", "CC"}, {"CHE", "CH"},
    {"CHL", "CL"}, {"CHN", "CN"}, {"CIV", "CI"}, {"CMR", "CM"}, {"COD", "CD"}, {"COG", "CG"}, {"COK", "CK"},
    {"COL", "CO"}, {"COM", "KM"}, {"CPV", "CV"}, {"CRI", "CR"}, {"CUB", "CU"}, {"CUW", "CW"}, {"CXR", "CX"},
    {"CYM", "KY"}, {"CYP", "CY"}, {"CZE", "CZ"}, {"DEU", "DE"}, {"DJI", "DJ"}, {"DMA", "DM"}, {"DNK", "DK"},
    {"DOM", "DO"}, {"DZA", "DZ"}, {"ECU", "EC"}, {"EGY", "EG"}, {"ERI", "ER"}, {"ESH", "EH"}, {"ESP", "ES"},
    {"EST", "EE"}, {"ETH", "ET"}, {"FIN", "FI"}, {"FJI", "FJ"}, {"FLK", "FK"}, {"FRA", "FR"}, {"FRO", "FO"},
    {"FSM", "FM"}, {"GAB", "GA"}, {"GBR", "GB"}, {"GEO", "GE"}, {"GGY", "GG"}, {"GHA", "GH"}, {"GIB", "GI"},
    {"GIN", "GN"}, {"GLP", "GP"}, {"GMB", "GM"}, {"GNB", "GW"}, {"GNQ", "GQ"}, {"GRC", "GR"}, {"GRD", "GD"},
    {"GRL", "GL"}, {"GTM", "GT"}, {"GUF", "GF"}, {"GUM", "GU"}, {"GUY", "GY"}, {"HKG", "HK"}, {"HMD", "HM"},
    {"HND", "HN"}, {"HRV", "HR"}, {"HTI", "HT"}, {"HUN", "HU"}, {"IDN", "ID"}, {"IMN", "IM"}, {"IND", "IN"},
    {"IOT", "IO"}, {"IRL", "IE"}, {"IRN", "IR"}, {"IRQ", "IQ"}, {"ISL", "IS"}, {"ISR", "IL"}, {"ITA", "IT"},
    {"JAM", "JM"}, {"JEY", "JE"}, {"JOR", "JO"}, {"JPN", "JP"}, {"KAZ", "KZ"}, {"KEN", "KE"}, {"KGZ", "KG"},
    {"KHM", "KH"}, {"KIR", "KI"}, {"KNA", "KN"}, {"KOR", "KR"}, {"KWT", "KW"}, {"LAO", "LA"}, {"LBN", "LB"},
    {"LBR", "LR"}, {"LBY", "LY"}, {"LCA", "LC"}, {"LIE", "LI"}, {"LKA", "LK"}, {"LSO", "LS"}, {"LTU", "LT"},
    {"LUX", "LU"}, {"LVA", "LV"}, {"MAC", "MO"}, {"MAF", "MF"}, {"MAR", "MA"}, {"MCO", "MC"}, {"MDA", "MD"},
    {"MDG", "MG"}, {"MDV", "MV"}, {"MEX", "MX"}, {"MHL", "MH"}, {"MKD", "MK"}, {"MLI", "ML"}, {"MLT", "MT"},
    {"MMR", "MM"}, {"MNE", "ME"}, {"MNG", "MN"}, {"MNP", "MP"}, {"MOZ", "MZ"}, {"MRT", "MR"}, {"MSR", "MS"},
    {"MTQ", "MQ"}, {"MUS", "MU"}, {"MWI", "MW"}, {"MYS", "MY"}, {"MYT", "YT"}, {"NAM", "NA"}, {"NCL", "NC"},
    {"NER", "NE"}, {"NFK", "NF"}, {"NGA", "NG"}, {"NIC", "NI"}, {"NIU", "NU"}, {"NLD", "NL"}, {"NOR", "NO"},
    {"NPL", "NP"}, {"NRU", "NR"}, {"NZL", "NZ"}, {"OMN", "OM"}, {"PAK", "PK"}, {"PAN", "PA"}, {"PCN", "PN"},
    {"PER", "PE"}, {"PHL", "PH"}, {"PLW", "PW"}, {"PNG", "PG"}, {"POL", "PL"}, {"PRI", "PR"}, {"PRK", "KP"},
    {"PRT", "PT"}, {"PRY", "PY"}, {"PSE", "PS"}, {"PYF", "PF"}, {"QAT", "QA"}, {"REU", "RE"}, {"ROU", "RO"},
    {"RUS", "RU"}, {"RWA", "RW"}, {"SAU", "SA"}, {"SDN", "SD"}, {"SEN", "SN"}, {"SGP", "SG"}, {"SGS", "GS"},
    {"SHN", "SH"}, {"SJM", "SJ"}, {"SLB", "SB"}, {"SLE", "SL"}, {"SLV", "SV"}, {"SMR", "SM"}, {"SOM", "SO"},
    {"SPM", "PM"}, {"SRB", "RS"}, {"SSD", "SS"}, {"STP", "ST"}, {"SUR", "SR"}, {"SVK", "SK"}, {"SVN", "SI"},
    {"SWE", "SE"}, {"SWZ", "SZ"}, {"SXM", "SX"}, {"SYC", "SC"}, {"SYR", "SY"}, {"TCA", "TC"}, {"TCD", "TD"},
    {"TGO", "TG"}, {"THA", "TH"}, {"TJK", "TJ"}, {"TKL", "TK"}, {"TKM", "TM"}, {"TLS", "TL"}, {"TON", "TO"},
    {"TTO", "TT"}, {"TUN", "TN"}, {"TUR", "TR"}, {"TUV", "TV"}, {"TWN", "TW"}, {"TZA", "TZ"}, {"UGA", "UG"},
    {"UKR", "UA"}, {"UMI", "UM"}, {"URY", "UY"}, {"USA", "US"}, {"UZB", "UZ"}, {"VAT", "VA"}, {"VCT", "VC"},
    {"VEN", "VE"}, {"VGB", "VG"}, {"VIR", "VI"}, {"VNM", "VN"}, {"VUT", "VU"}, {"WLF", "WF"}, {"WSM", "WS"},
    {"YEM", "YE"}, {"ZAF", "ZA"}, {"ZMB", "ZM"}, {"ZWE", "ZW"},
};

constexpr size_t kCountryCodeCount = sizeof(kCountryCodes) / sizeof(kCountryCodes[0]);
// Fails the build if a pair is added or removed without updating the expected count.
static_assert(kCountryCodeCount == 249, "one pair per assigned ISO 3166-1 code");

// Major in the high half, minor in the low half: one atomic word, so a reader never sees the
// major of one query with the minor of none. Zero means nothing is cached yet.
std::atomic<uint64_t> g_workstationVersion{0};

// Asks whether the product type equals workstation; any other product type, such as a server or a
// domain controller, counts as server.
bool isServerSystem() {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.wProductType = VER_NT_WORKSTATION;
    ULONGLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    return !VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, mask);
}

}  // namespace

// Calls each getter in turn, so the device-identifier file may be created here on first use.
DeviceFacts readDeviceFacts() {
    DeviceFacts facts;
    facts.deviceId = getDeviceId();
    facts.osName = getOsName();
    facts.countryCode = getCountryCode();
    facts.sdkVersion = getSdkVersion();
    return facts;
}

#ifndef GORSE_SDK_VERSION
#error "the SDK version comes from the build (the CMake project's VERSION)"
#endif

const char* sdkVersionText() { return GORSE_SDK_VERSION; }

std::string getSdkVersion() { return sdkVersionText(); }

// count may be null when only the table pointer is wanted.
const CountryCodePair* countryCodeTable(size_t* count) {
    if (count != nullptr) *count = kCountryCodeCount;
    return kCountryCodes;
}

// Exact comparison over every pair; for example, "JPN" gives "JP" while "jpn" gives "UNKNOWN".
std::string countryCodeForAlpha3(const std::string& alpha3) {
    for (const CountryCodePair& pair : kCountryCodes) {
        if (alpha3 == pair.alpha3) return pair.alpha2;
    }
    return "UNKNOWN";
}

std::string getCountryCode() {
    char buffer[512] = {};
    // The system default locale, not the user's: the machine's country, whoever is logged on.
    if (GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SABBREVCTRYNAME, buffer, sizeof(buffer) - 1) <= 0) {
        return "UNKNOWN";
    }
    // An abbreviation that is not in the table maps to "UNKNOWN".
    return countryCodeForAlpha3(buffer);
}

std::string getDeviceId() {
    std::wstring path;
    if (!getDeviceIdPath(path)) return std::string();
    // Opening is the existence test: one file-system round trip less on every record. A file
    // that exists but cannot be read ends like one that cannot be written: empty.
    std::string stored = readFirstLine(path);
    // An empty file is what a process leaves when it dies between creating the file and writing
    // it; without a fresh identifier every later record would carry none.
    if (!stored.empty()) return stored;
    // A fresh identifier is returned only after it is written, so later calls read the same value
    // back. A failed write gives empty rather than an identifier that the next call would replace.
    std::string identifier = createUuid();
    if (!writeTextFile(path, identifier)) return std::string();
    return identifier;
}

// Chooses by major version, then by minor, and unlisted minors fall through to "Windows(unknown)".
// For example, (6,1,false) gives "Windows 7" while (6,4,false) gives "Windows(unknown)".
std::string osNameFor(unsigned major, unsigned minor, bool isServer, bool serverR2) {
    switch (major) {
        case 4:
            if (minor == 10) return "Windows 98";
            if (minor == 90) return "Windows Me";
            break;
        case 5:
            if (minor == 0) return "Windows 2000";
            if (minor == 1) return "Windows XP";
            if (minor == 2) return serverR2 ? "Windows Server 2003 R2" : "Windows Server 2003";
            break;
        case 6:
            if (minor == 0) return isServer ? "Windows Server 2008" : "Windows Vista";
            if (minor == 1) return isServer ? "Windows Server 2008 R2" : "Windows 7";
            if (minor == 2) return isServer ? "Windows Server 2012" : "Windows 8";
            if (minor == 3) return isServer ? "Windows Server 2012 R2" : "Windows 8.1";
            break;
        case 10:
            // Major 10 ignores the minor entirely.
            return isServer ? "Windows Server 2016" : "Windows 10";
        default:
            break;
    }
    return "Windows(unknown)";
}

std::string getOsName() {
    // The major sits in the upper 32 bits and the minor in the lower, so 10.0 is cached as
    // 0x0000000A00000000.
    uint64_t cached = g_workstationVersion.load();
    unsigned major = static_cast<unsigned>(cached >> 32);
    unsigned minor = static_cast<unsigned>(cached & 0xFFFFFFFFu);
    // A failed query caches nothing, so the next call queries again, and for this call major and
    // minor stay 0.
    if (major == 0) {
        LPBYTE buffer = nullptr;
        if (NetWkstaGetInfo(nullptr, 100, &buffer) == NERR_Success && buffer != nullptr) {
            const WKSTA_INFO_100* info = reinterpret_cast<const WKSTA_INFO_100*>(buffer);
            major = info->wki100_ver_major;
            minor = info->wki100_ver_minor;
            // A zero major is never stored, so zero keeps meaning "not cached".
            if (major != 0) g_workstationVersion.store((static_cast<uint64_t>(major) << 32) | minor);
        }
        // The buffer is freed whenever the call allocated one, whether or not the query succeeded.
        if (buffer != nullptr) NetApiBufferFree(buffer);
    }
    // SM_SERVERR2 is asked only for version 5.2, the one case where osNameFor reads it.
    bool serverR2 = major == 5 && minor == 2 && GetSystemMetrics(SM_SERVERR2) != 0;
    // isServerSystem runs on every call; only the version numbers are cached.
    std::string name = osNameFor(major, minor, isServerSystem(), serverR2);
    char text[2048] = {};
    // A failed query prints as "Windows(unknown)(0.0)".
    std::snprintf(text, sizeof(text), "%s(%d.%d)", name.c_str(), static_cast<int>(major), static_cast<int>(minor));
    return text;
}

}  // namespace logger
}  // namespace gorse
