// The failed-log store: one file per undelivered bulk in getFailedLogsFolder(project key), named
// "<createTime>_<transactionID>" without extension, holding the bulk's body in text mode (CR LF
// for each line feed). Every operation runs on the sender thread with the sender's mutex held;
// each is a no-op (false, 0 or an empty path) when the folder cannot be made.
#pragma once

#include <cstdint>
#include <string>

#include <deque>

#include "pipeline/log_queue.h"

namespace gorse {
namespace logger {

// The sender stores a failed bulk only while the folder holds fewer entries than this.
constexpr int32_t kMaxFailedBulks = 2048;

// "<createTime>_<transactionID>": the name that ties a bulk to its file.
std::wstring failedBulkFileName(int64_t createTime, const std::string& transactionID);

// Writes (or replaces) the bulk's file; a failed write loses the bulk silently.
void storeFailedBulk(const std::string& key, int64_t createTime, const std::string& transactionID,
                     const std::string& body);
bool failedBulkExists(const std::string& key, int64_t createTime, const std::string& transactionID);
bool deleteFailedBulk(const std::string& key, int64_t createTime, const std::string& transactionID);
// Entries in the folder other than "." and "..", sub-folders included.
int32_t countFailedBulks(const std::string& key);
// Full path of the first entry in enumeration order; the folder path itself when it is empty;
// an empty path when the folder cannot be made.
std::wstring findFirstFailedBulk(const std::string& key);

// Puts the first stored bulk of the project key at the back of `outgoing`; the file stays until
// the sender has posted the bulk. Stored bulks already waiting in `outgoing` are passed over, so
// one file is never queued twice. An entry whose name has a non-digit before its "_" is deleted
// (false); one without "_" is left alone and blocks loading (false); one that cannot be read is
// deleted (false).
// *unreadable (if given) tells whether a file was deleted unread (a name that names no bulk, or
// nothing to read).
bool loadNextFailedBulk(const std::string& key, std::deque<LogBulk>& outgoing, bool* unreadable = nullptr);

}  // namespace logger
}  // namespace gorse
