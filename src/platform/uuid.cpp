/*
 * Produces identifiers in the 8-4-4-4-12 hexadecimal form by trying three sources in order: the
 * RPC generator, the COM generator, and a seeded pseudo-random generator. formatUuid turns a UUID
 * or GUID into text, preferring the RPC formatter and otherwise printing the fields itself.
 * createFallbackUuid keeps one process-wide atomic counter, so calls made in the same instant
 * still seed differently.
 */
#include "platform/uuid.h"

// clang-format off
#include <windows.h>
#include <rpc.h>
#include <objbase.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

namespace gorse {
namespace logger {
namespace {

// GUID and UUID name the same structure on Windows, so createUuid passes either one here.
std::string formatUuid(UUID& uuid) {
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) == RPC_S_OK && text != nullptr) {
        std::string out(reinterpret_cast<const char*>(text));
        // The RPC runtime allocated the text, so it is copied into out before being freed; the
        // returned string never points at freed memory.
        RpcStringFreeA(&text);
        return out;
    }
    // The fields are printed directly when the RPC formatter fails: 8+4+4+4+12 hex digits plus
    // four dashes make 36 characters, which fit in 40 with the terminator.
    char buffer[40] = {};
    std::snprintf(buffer, sizeof(buffer), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(uuid.Data1), uuid.Data2, uuid.Data3, uuid.Data4[0], uuid.Data4[1],
                  uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5], uuid.Data4[6], uuid.Data4[7]);
    return buffer;
}

}  // namespace

std::string createUuid() {
    UUID uuid = {};
    if (UuidCreate(&uuid) == RPC_S_OK) {
        std::string out = formatUuid(uuid);
        // An empty result sends the call on to the COM generator instead of returning nothing,
        // which keeps the never-empty promise.
        if (!out.empty()) return out;
    }
    // RPC_S_UUID_LOCAL_ONLY lands here too: such an identifier is unique only on this machine.
    GUID guid = {};
    if (SUCCEEDED(CoCreateGuid(&guid))) return formatUuid(guid);
    return createFallbackUuid();
}

std::string createFallbackUuid() {
    // Shared by all threads; fetch_add hands each call its own value, so two calls in the same
    // clock tick still seed differently.
    static std::atomic<uint64_t> counter{0};
    // Up to two words come from random_device and ten from the clocks, ids, counter and stack
    // address, so n ends between 10 and 12.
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
    // Each 64-bit value is split into two 32-bit words, so the high half also feeds the seed.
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
    // Only the first n slots feed the sequence, so slots left at zero add nothing.
    std::seed_seq sequence(seeds, seeds + n);
    std::mt19937_64 generator(sequence);
    // Two 64-bit draws give the 128 bits: high supplies the first three groups and low the last
    // two.
    uint64_t high = generator();
    uint64_t low = generator();
    // Shaped like a random (version 4) UUID so readers that parse identifiers accept it.
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    // Sets the top two bits of low to binary 10, the variant field of this layout.
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char buffer[40] = {};
    // high splits as 32-16-16 bits and low as 16 then 48 bits, giving 8-4-4-4-12 digits; the
    // fourth group therefore always begins with 8, 9, a or b.
    std::snprintf(buffer, sizeof(buffer), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return buffer;
}

}  // namespace logger
}  // namespace gorse
