#include "platform/exit_arena.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace gorse {
namespace logger {
namespace {

// Address space only until used; the spill's live memory is a bulk or two at a time.
constexpr std::size_t kReserveBytes = std::size_t(1) << 31;
constexpr std::size_t kCommitStep = std::size_t(4) << 20;
// A block is a 16-byte header and its payload, of a power-of-two size from 32 bytes up; the
// largest class takes anything bigger, carved to measure and never reused.
constexpr int kClasses = 26;
constexpr std::size_t kHeader = 16;
constexpr std::uint32_t kMagic = 0x45584954;  // "EXIT"

struct Header {
    std::uint32_t magic;
    std::uint32_t sizeClass;
    std::uint64_t unused;
};
static_assert(sizeof(Header) == kHeader, "the header keeps payloads 16-byte aligned");

struct FreeBlock {
    FreeBlock* next;
};

std::atomic<bool> g_active{false};
char* g_base = nullptr;
std::size_t g_carved = 0;
std::size_t g_committed = 0;
FreeBlock* g_free[kClasses] = {};

int classOf(std::size_t total) {
    int c = 0;
    std::size_t size = 32;
    while (size < total && c < kClasses - 1) {
        size <<= 1;
        ++c;
    }
    return c;
}

char* carve(std::size_t bytes) {
    if (g_base == nullptr || bytes > kReserveBytes - g_carved) return nullptr;
    const std::size_t end = g_carved + bytes;
    if (end > g_committed) {
        std::size_t grow = (end - g_committed + kCommitStep - 1) / kCommitStep * kCommitStep;
        if (grow > kReserveBytes - g_committed) grow = kReserveBytes - g_committed;
        if (VirtualAlloc(g_base + g_committed, grow, MEM_COMMIT, PAGE_READWRITE) == nullptr) return nullptr;
        g_committed += grow;
    }
    char* block = g_base + g_carved;
    g_carved = end;
    return block;
}

}  // namespace

void enterExitArena() {
    if (g_active.load(std::memory_order_acquire)) return;
    // Virtual memory calls take no lock of the process's user-mode code. Without the region every
    // allocation fails from here on, which the spill survives (it stores less).
    g_base = static_cast<char*>(VirtualAlloc(nullptr, kReserveBytes, MEM_RESERVE, PAGE_NOACCESS));
    g_active.store(true, std::memory_order_release);
}

bool exitArenaActive() { return g_active.load(std::memory_order_acquire); }

void* exitArenaAllocate(std::size_t size) {
    if (size > kReserveBytes - kHeader) return nullptr;
    const std::size_t total = size + kHeader;
    int c = classOf(total);
    const std::size_t classBytes = std::size_t(32) << c;
    char* block = nullptr;
    if (total > classBytes) {
        // Past the largest class: carved to measure (rounded to 16), never reused.
        c = kClasses;
        block = carve((total + 15) & ~std::size_t(15));
    } else if (g_free[c] != nullptr) {
        block = reinterpret_cast<char*>(g_free[c]);
        g_free[c] = g_free[c]->next;
    } else {
        block = carve(classBytes);
    }
    if (block == nullptr) return nullptr;
    Header* header = reinterpret_cast<Header*>(block);
    header->magic = kMagic;
    header->sizeClass = static_cast<std::uint32_t>(c);
    return block + kHeader;
}

void exitArenaRelease(void* payload) {
    char* p = static_cast<char*>(payload);
    if (p == nullptr || g_base == nullptr || p < g_base + kHeader || p >= g_base + g_carved) return;
    Header* header = reinterpret_cast<Header*>(p - kHeader);
    if (header->magic != kMagic || header->sizeClass >= static_cast<std::uint32_t>(kClasses)) return;
    FreeBlock* block = reinterpret_cast<FreeBlock*>(header);
    block->next = g_free[header->sizeClass];
    g_free[header->sizeClass] = block;
}

}  // namespace logger
}  // namespace gorse
