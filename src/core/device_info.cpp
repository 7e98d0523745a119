/*
 * Gathers the device facts a record carries: an identifier stored in a file under the storage
 * root, the country from the system locale, the operating system name and version, the
 * executable's version block and fresh UUIDs. UUID creation falls back from the RPC runtime to COM
 * and then to a locally seeded generator. Shared state is limited to the atomic cached version
 * pair and the fallback's call counter; everything else is read again on each call.
 */
#include "core/device_info.h"

// clang-format off
#include <windows.h>
#include <lm.h>
#include <rpc.h>
#include <objbase.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

#include "transport/storage.h"

namespace gorse {
namespace logger {
namespace {

// Alpha-3 to alpha-2 pairs, scanned in order by countryCodeForAlpha3 and handed out whole by
// countryCodeTable; the count check below breaks the build when a pair is added or dropped.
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
static_assert(kCountryCodeCount == 249, "one pair per assigned ISO 3166-1 code");

// Major in the high half, minor in the low half: one atomic word, so a reader never sees the
// major of one query with the minor of none. Zero means nothing is cached yet.
std::atomic<uint64_t> g_workstationVersion{0};

// Used after UuidCreate fails; when the RPC conversion fails too, snprintf writes the same
// 8-4-4-4-12 layout in lowercase hex, 36 characters plus the terminator in a 40-byte buffer.
std::string formatUuid(UUID& uuid) {
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) == RPC_S_OK && text != nullptr) {
        std::string out(reinterpret_cast<const char*>(text));
        RpcStringFreeA(&text);
        return out;
    }
    char buffer[40] = {};
    std::snprintf(buffer, sizeof(buffer), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(uuid.Data1), uuid.Data2, uuid.Data3, uuid.Data4[0], uuid.Data4[1],
                  uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5], uuid.Data4[6], uuid.Data4[7]);
    return buffer;
}

// Text mode, truncating, with no line terminator: the form readFirstLine gives back unchanged.
// A wide path, because the temporary folder may hold characters the ANSI code page lacks.
bool writeIdentifierFile(const std::wstring& path, const std::string& text) {
    FILE* file = _wfopen(path.c_str(), L"w");
    if (file == nullptr) return false;
    // A negative fputs result is a failure, and so is a failing fclose, since buffered text may
    // reach the file only at close.
    bool ok = std::fputs(text.c_str(), file) >= 0;
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

// Takes ownership of the stream and closes it. Keeps at most 255 bytes, up to and including the
// first newline; a null stream or an empty file gives an empty string.
std::string readFirstLineOf(FILE* file) {
    if (file == nullptr) return std::string();
    char buffer[256] = {};
    if (std::fgets(buffer, sizeof(buffer), file) == nullptr) buffer[0] = '\0';
    std::fclose(file);
    return std::string(buffer);
}

// VerifyVersionInfoW returns false when the product type is not workstation, and that false is
// read as a server.
bool isServerSystem() {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.wProductType = VER_NT_WORKSTATION;
    ULONGLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    return !VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, mask);
}

}  // namespace

std::string getSdkVersion() {
    char buffer[32] = {};
    std::snprintf(buffer, sizeof(buffer), "%d.%d.%d.%d", 1, 0, 0, 5);
    return buffer;
}

// The count pointer may be null; the array has static storage and lives for the whole process.
const CountryCodePair* countryCodeTable(size_t* count) {
    if (count != nullptr) *count = kCountryCodeCount;
    return kCountryCodes;
}

// Exact, case-sensitive linear scan: "JPN" gives "JP", while "jpn" or any text not in the table
// gives "UNKNOWN".
std::string countryCodeForAlpha3(const std::string& alpha3) {
    for (const CountryCodePair& pair : kCountryCodes) {
        if (alpha3 == pair.alpha3) return pair.alpha2;
    }
    return "UNKNOWN";
}

std::string getCountryCode() {
    // One byte less than the buffer is offered to GetLocaleInfoA, so the zeroed last byte always
    // ends the text.
    char buffer[512] = {};
    // The system default locale, not the user's: the machine's country, whoever is logged on.
    if (GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SABBREVCTRYNAME, buffer, sizeof(buffer) - 1) <= 0) {
        // A failed locale query gives the same "UNKNOWN" as an abbreviation missing from the
        // table.
        return "UNKNOWN";
    }
    return countryCodeForAlpha3(buffer);
}

// Narrow paths are ANSI code page text; the wide overload reaches paths that code page cannot
// spell.
std::string readFirstLine(const std::string& path) { return readFirstLineOf(std::fopen(path.c_str(), "r")); }

std::string readFirstLine(const std::wstring& path) { return readFirstLineOf(_wfopen(path.c_str(), L"r")); }

// Returns the stored identifier as read, or creates and stores a new one; empty when the storage
// root is unknown or the new identifier cannot be written.
std::string getDeviceId() {
    std::wstring root;
    if (!getStorageRoot(root)) return std::string();
    std::wstring path = root + L"\\deviceId.db";
    // Opening is the existence test: one file-system round trip less on every record. A file
    // that exists but cannot be read ends like one that cannot be written: empty.
    std::string stored = readFirstLine(path);
    // An empty file is what a process leaves when it dies between creating the file and writing
    // it; without a fresh identifier every later record would carry none.
    if (!stored.empty()) return stored;
    std::string identifier = createUuid();
    // An unsaved identifier is not returned: the next call would find no file and create a
    // different one.
    if (!writeIdentifierFile(path, identifier)) return std::string();
    return identifier;
}

// Reads the version resource of the process's own executable into block; false when the path
// reaches MAX_PATH (GetModuleFileNameW truncated it), when the file has no version resource, or
// when reading it fails.
bool readExecutableVersionBlock(std::vector<unsigned char>& block) {
    wchar_t path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return false;
    block.assign(size, 0);
    return GetFileVersionInfoW(path, 0, size, block.data()) != FALSE;
}

// RPC runtime first, then CoCreateGuid, then createFallbackUuid, so a string comes back even when
// both system sources fail.
std::string createUuid() {
    UUID uuid = {};
    if (UuidCreate(&uuid) == RPC_S_OK) {
        RPC_CSTR text = nullptr;
        if (UuidToStringA(&uuid, &text) == RPC_S_OK && text != nullptr) {
            std::string out(reinterpret_cast<const char*>(text));
            RpcStringFreeA(&text);
            if (!out.empty()) return out;
        }
    }
    // RPC_S_UUID_LOCAL_ONLY lands here too: such an identifier is unique only on this machine.
    GUID guid = {};
    if (SUCCEEDED(CoCreateGuid(&guid))) return formatUuid(guid);
    return createFallbackUuid();
}

// Seeds a 64-bit Mersenne Twister with up to twelve 32-bit words: two from random_device when it
// works, then the low and high halves of the performance counter, wall clock, call count and a
// stack address, plus the process and thread ids.
std::string createFallbackUuid() {
    // Incremented before use, so the first call contributes 1 and two calls in the same tick still
    // differ.
    static std::atomic<uint64_t> counter{0};
    std::seed_seq::result_type seeds[12] = {};
    size_t n = 0;
    try {
        std::random_device device;
        seeds[n++] = device();
        seeds[n++] = device();
    } catch (...) {
        // No system entropy source: the clocks, ids and counter below still differ per call.
    }
    LARGE_INTEGER ticks = {};
    QueryPerformanceCounter(&ticks);
    uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    uint64_t count = counter.fetch_add(1) + 1;
    uint64_t stackAddress = reinterpret_cast<uintptr_t>(&seeds);
    seeds[n++] = static_cast<uint32_t>(ticks.QuadPart);
    seeds[n++] = static_cast<uint32_t>(static_cast<uint64_t>(ticks.QuadPart) >> 32);
    seeds[n++] = static_cast<uint32_t>(now);
    seeds[n++] = static_cast<uint32_t>(now >> 32);
    seeds[n++] = GetCurrentProcessId();
    seeds[n++] = GetCurrentThreadId();
    seeds[n++] = static_cast<uint32_t>(count);
    seeds[n++] = static_cast<uint32_t>(count >> 32);
    seeds[n++] = static_cast<uint32_t>(stackAddress);
    seeds[n++] = static_cast<uint32_t>(stackAddress >> 32);
    // Only the n words filled are mixed: 12, or 10 or 11 when random_device failed.
    std::seed_seq sequence(seeds, seeds + n);
    std::mt19937_64 generator(sequence);
    uint64_t high = generator();
    uint64_t low = generator();
    // Shaped like a random (version 4) UUID so readers that parse identifiers accept it.
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char buffer[40] = {};
    // Groups: high's top 32 bits, its next 16, its low 16 (starting with 4), low's top 16
    // (starting with 8, 9, a or b), and low's last 48 bits, 36 characters in all.
    std::snprintf(buffer, sizeof(buffer), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return buffer;
}

// serverR2 matters only for 5.2; any minor under major 10 gives Windows 10 or Windows Server 2016,
// and unlisted pairs, including 0.0, give "Windows(unknown)".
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
            return isServer ? "Windows Server 2016" : "Windows 10";
        default:
            break;
    }
    return "Windows(unknown)";
}

// Queries the version pair once and caches it; a failed query or a major of 0 is not cached, so
// the next call asks again. Example: 6.1 on a workstation caches 0x0000000600000001 and returns
// "Windows 7(6.1)"; a failed query returns "Windows(unknown)(0.0)".
std::string getOsName() {
    uint64_t cached = g_workstationVersion.load();
    unsigned major = static_cast<unsigned>(cached >> 32);
    unsigned minor = static_cast<unsigned>(cached & 0xFFFFFFFFu);
    if (major == 0) {
        LPBYTE buffer = nullptr;
        if (NetWkstaGetInfo(nullptr, 100, &buffer) == NERR_Success && buffer != nullptr) {
            const WKSTA_INFO_100* info = reinterpret_cast<const WKSTA_INFO_100*>(buffer);
            major = info->wki100_ver_major;
            minor = info->wki100_ver_minor;
            if (major != 0) g_workstationVersion.store((static_cast<uint64_t>(major) << 32) | minor);
        }
        // Freed whenever the API handed a buffer back, even with an error code.
        if (buffer != nullptr) NetApiBufferFree(buffer);
    }
    // SM_SERVERR2 is asked only for 5.2, the one pair where osNameFor reads it.
    bool serverR2 = major == 5 && minor == 2 && GetSystemMetrics(SM_SERVERR2) != 0;
    std::string name = osNameFor(major, minor, isServerSystem(), serverR2);
    char text[2048] = {};
    std::snprintf(text, sizeof(text), "%s(%d.%d)", name.c_str(), static_cast<int>(major), static_cast<int>(minor));
    return text;
}

}  // namespace logger
}  // namespace gorse
