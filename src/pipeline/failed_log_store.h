// The failed-log store: one file per undelivered bulk in getFailedLogsFolder(project key), named
// "<createTime>_<transactionID>" without extension, holding the bulk's body in text mode (CR LF
// for each line feed). The sender thread is the store's one user while it runs (the exit spill
// after it); each operation is a no-op (false, 0 or an empty path) when the folder cannot be made.
#pragma once

#include <cstdint>
#include <string>

#include <deque>
#include <functional>

#include "pipeline/log_queue.h"

namespace gorse {
namespace logger {

// The sender stores a failed bulk only while the folder holds fewer entries than this.
constexpr int32_t kMaxFailedBulks = 2048;

// "<createTime>_<transactionID>": the name that ties a bulk to its file.
std::wstring failedBulkFileName(int64_t createTime, const std::string& transactionID);

// A stored bulk older than this (by the time in its name) is deleted unsent when it comes up for
// a resend, and its records counted as dropped: a week.
constexpr int64_t kMaxStoredBulkAgeMs = 7LL * 24 * 3600 * 1000;

// Writes `body` to `path` in the store's text layout with the file API alone (no C runtime
// stream: the exit spill uses it too, when a stream lock may belong to an ended thread). True only
// when the file holds every byte afterwards; a partial file is deleted. `replace` false: an
// existing file is left alone and false returned.
bool writeBulkFile(const std::wstring& path, const std::string& body, bool replace);
// Writes (or replaces) the bulk's file; true only when it was written whole.
bool storeFailedBulk(const std::string& key, int64_t createTime, const std::string& transactionID,
                     const std::string& body);
bool failedBulkExists(const std::string& key, int64_t createTime, const std::string& transactionID);
bool deleteFailedBulk(const std::string& key, int64_t createTime, const std::string& transactionID);
// Entries in the folder other than "." and "..", sub-folders included.
int32_t countFailedBulks(const std::string& key);
// Full path of the first entry in enumeration order; the folder path itself when it is empty;
// an empty path when the folder cannot be made.
std::wstring findFirstFailedBulk(const std::string& key);

// Reads the first stored bulk of the project key whose file name `skip` does not pass over into
// `out` (stored = true); the file stays until the bulk is delivered. An entry whose name has a
// non-digit before its "_" is deleted (false, *unreadable); one without "_" is left alone and
// blocks loading (false); one that cannot be read is deleted (false, *unreadable); one older than
// kMaxStoredBulkAgeMs at nowMs (0: no age check) is deleted and its body handed to onExpired
// (false).
bool loadNextFailedBulk(const std::string& key, const std::function<bool(const std::wstring&)>& skip, LogBulk& out,
                        bool* unreadable = nullptr, int64_t nowMs = 0,
                        const std::function<void(const std::string&)>& onExpired = nullptr);

}  // namespace logger
}  // namespace gorse
