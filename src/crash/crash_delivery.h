// Sending a crash report to the collector: the one post for a fresh report and a resent one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "record/types.h"

namespace gorse {
namespace logger {

// POSTs one record as a JSON object (its one JSON form) and judges the answer by its verdict: 0
// when the collector accepted it. The URL is in the ANSI code page.
HRESULT sendRecord(const std::string& url, const LogRecord& record);

// Crash reports the library itself delivered since the process started (fresh or resent).
uint64_t crashReportsSent();

// Adds the dump as "dmpData", posts the report and, once the collector accepted it, deletes the
// dump and the crash record stored beside it. True when delivered; the files stay otherwise. The
// caller holds the report's claim (report_claim.h).
bool deliverCrashReport(LogRecord report, const std::string& dumpBase64, const std::wstring& dumpPath,
                        const std::string& collectorUrl);

}  // namespace logger
}  // namespace gorse
