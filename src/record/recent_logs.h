// The last N records the host's queue accepted, kept for the crash record. Slots are preallocated
// with bounded text and a sequence number each, so the crash path reads them without allocating
// or locking; a slot that is being written while it is read is left out.
#pragma once

#include <cstddef>

#include "record/types.h"

namespace gorse {
namespace logger {

// Most records a crash record carries; larger settings are clamped to it.
constexpr int kMaxRecentLogs = 200;
// Body bytes (UTF-8) kept per record; longer bodies are cut at a character boundary.
constexpr size_t kRecentLogBodyBytes = 512;

// Sets N (negative reads as 0 = off, above kMaxRecentLogs as kMaxRecentLogs). Any thread; the
// slots are never reallocated, so a change never races a capture or a crash.
void setRecentLogCapacity(int count);
int recentLogCapacity();

// Copies level, body and the current time into the next slot; nothing while N is 0. Any thread.
void captureRecentLog(const LogRecord& record);

// Writes the last N records, oldest first, as a JSON array of {"level","body","time"} objects
// into out (always zero-terminated when size > 0); returns the text's length. No allocation, no
// lock; entries that would not fit are left out whole.
size_t formatRecentLogsJson(char* out, size_t size);

// Crash path: puts "recentLogs" (the array text) into the crash record when N > 0, and nothing
// otherwise. Never throws.
void addRecentLogsToCrashRecord(LogRecord& record);

}  // namespace logger
}  // namespace gorse
