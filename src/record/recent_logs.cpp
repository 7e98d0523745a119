#include "record/recent_logs.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "record/log_record.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

constexpr size_t kLevelBytes = 8;
// Worst case of one escaped entry: every body byte a control character (\u00XX), plus the frame.
constexpr size_t kEntryBytes = kRecentLogBodyBytes * 6 + 128;

struct Slot {
    // 0: never written; odd: being written; 2 * i + 2: holds the i-th captured record.
    std::atomic<uint64_t> seq{0};
    int64_t fileTime = 0;
    uint32_t length = 0;
    char level[kLevelBytes] = {};
    char body[kRecentLogBodyBytes] = {};
};

// Static storage: the slots exist before the first capture and are never freed or moved.
Slot g_slots[kMaxRecentLogs];
std::atomic<uint64_t> g_next{0};
std::atomic<int> g_capacity{0};

// The crash record's text is composed here rather than on the heap or the (perhaps nearly
// exhausted) stack of a crashing thread. Two threads crashing at once take turns.
char g_crashText[kMaxRecentLogs * kEntryBytes + 4];
std::atomic_flag g_crashTextBusy = ATOMIC_FLAG_INIT;

struct Writer {
    char* out;
    size_t size;
    size_t used = 0;
    bool put(const char* text, size_t n) {
        if (used + n > size) return false;
        std::memcpy(out + used, text, n);
        used += n;
        return true;
    }
    bool put(const char* text) { return put(text, std::strlen(text)); }
    bool putEscaped(const char* text, size_t n) {
        static const char kHex[] = "0123456789abcdef";
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            char buffer[6];
            size_t length = 0;
            if (c == '"' || c == '\\') {
                buffer[0] = '\\';
                buffer[1] = static_cast<char>(c);
                length = 2;
            } else if (c < 0x20) {
                std::memcpy(buffer, "\\u00", 4);
                buffer[4] = kHex[c >> 4];
                buffer[5] = kHex[c & 15];
                length = 6;
            } else {
                buffer[0] = static_cast<char>(c);
                length = 1;
            }
            if (!put(buffer, length)) return false;
        }
        return true;
    }
};

void putDigits(char* at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC) of a FILETIME; "" when it cannot be converted.
void formatUtc(int64_t fileTime, char (&out)[32]) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(fileTime) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(fileTime) >> 32);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) {
        out[0] = '\0';
        return;
    }
    std::memcpy(out, "0000-00-00T00:00:00.000Z", 25);
    putDigits(out, st.wYear, 4);
    putDigits(out + 5, st.wMonth, 2);
    putDigits(out + 8, st.wDay, 2);
    putDigits(out + 11, st.wHour, 2);
    putDigits(out + 14, st.wMinute, 2);
    putDigits(out + 17, st.wSecond, 2);
    putDigits(out + 20, st.wMilliseconds, 3);
}

}  // namespace

void setRecentLogCapacity(int count) { g_capacity.store(std::clamp(count, 0, kMaxRecentLogs)); }

int recentLogCapacity() { return g_capacity.load(); }

void captureRecentLog(const LogRecord& record) {
    if (g_capacity.load(std::memory_order_relaxed) == 0) return;
    const uint64_t index = g_next.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = g_slots[index % kMaxRecentLogs];
    slot.seq.store(2 * index + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    slot.fileTime = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);

    std::memset(slot.level, 0, kLevelBytes);
    auto level = record.find("logLevel");
    if (level != record.end()) {
        for (size_t i = 0; i + 1 < kLevelBytes && i < level->second.size(); ++i) {
            const wchar_t c = level->second[i];
            slot.level[i] = c < 0x80 ? static_cast<char>(c) : '?';
        }
    }

    slot.length = 0;
    auto body = record.find("body");
    if (body != record.end() && !body->second.empty()) {
        // A UTF-16 unit becomes at most 3 UTF-8 bytes (a surrogate pair 4 for 2 units), so this
        // many units always fit; a pair is never split.
        size_t units = std::min(body->second.size(), kRecentLogBodyBytes / 3);
        if (units < body->second.size() && IS_HIGH_SURROGATE(body->second[units - 1])) --units;
        if (units > 0) {
            const int written = WideCharToMultiByte(CP_UTF8, 0, body->second.data(), static_cast<int>(units),
                                                    slot.body, static_cast<int>(kRecentLogBodyBytes), nullptr, nullptr);
            slot.length = written > 0 ? static_cast<uint32_t>(written) : 0;
        }
    }
    slot.seq.store(2 * index + 2, std::memory_order_release);
}

size_t formatRecentLogsJson(char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    Writer writer{out, size - 1};
    const uint64_t end = g_next.load(std::memory_order_acquire);
    const uint64_t count = static_cast<uint64_t>(g_capacity.load());
    const uint64_t begin = end > count ? end - count : 0;
    writer.put("[");
    bool first = true;
    for (uint64_t i = begin; i < end; ++i) {
        const Slot& slot = g_slots[i % kMaxRecentLogs];
        const uint64_t before = slot.seq.load(std::memory_order_acquire);
        if (before != 2 * i + 2) continue;
        char level[kLevelBytes];
        char body[kRecentLogBodyBytes];
        std::memcpy(level, slot.level, kLevelBytes);
        const uint32_t length = std::min<uint32_t>(slot.length, kRecentLogBodyBytes);
        std::memcpy(body, slot.body, length);
        const int64_t fileTime = slot.fileTime;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) != before) continue;  // rewritten meanwhile
        level[kLevelBytes - 1] = '\0';
        char time[32];
        formatUtc(fileTime, time);

        const size_t mark = writer.used;
        const bool fits = (first || writer.put(",")) && writer.put("{\"level\":\"") &&
                          writer.putEscaped(level, std::strlen(level)) && writer.put("\",\"body\":\"") &&
                          writer.putEscaped(body, length) && writer.put("\",\"time\":\"") && writer.put(time) &&
                          writer.put("\"}");
        if (!fits) {
            writer.used = mark;
            break;
        }
        first = false;
    }
    if (!writer.put("]")) writer.used = 0;
    out[writer.used] = '\0';
    return writer.used;
}

void addRecentLogsToCrashRecord(LogRecord& record) {
    if (recentLogCapacity() == 0) return;
    // A bounded wait for a second crashing thread: better a crash record without the member than
    // a handler that never finishes (docs/compatibility.md).
    for (int i = 0; g_crashTextBusy.test_and_set(std::memory_order_acquire); ++i) {
        if (i >= 200) return;
        Sleep(10);
    }
    try {
        const size_t length = formatRecentLogsJson(g_crashText, sizeof(g_crashText));
        putFieldW(record, "recentLogs", utf8ToWide(std::string(g_crashText, length)));
    } catch (...) {
    }
    g_crashTextBusy.clear(std::memory_order_release);
}

}  // namespace logger
}  // namespace gorse
