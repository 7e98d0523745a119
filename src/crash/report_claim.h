// The exclusive claim of one crash report. The dump folder is shared by every process of every
// application under the account, so whoever reads, posts or deletes a report (the library's resend,
// the crashing process's own delivery, crashReporter.exe) holds its claim for the whole time:
// "<dump>.lock" opened with no sharing and deleted on close. A second claimer fails until the
// holder closes it; a process that dies releases it with its handles.
//
// The claim can be handed to a child process: the library passes it to crashReporter.exe as an
// inherited handle named in kClaimHandleVariable, so a report whose dialog is open stays claimed
// even after the crashed host stopped waiting.
#pragma once

#include <windows.h>

#include <string>

namespace gorse {
namespace logger {

// Environment variable through which crashReporter.exe learns the value of the inherited claim.
extern const wchar_t kClaimHandleVariable[];

class ReportClaim {
public:
    ReportClaim() = default;
    ~ReportClaim() { release(); }
    ReportClaim(const ReportClaim&) = delete;
    ReportClaim& operator=(const ReportClaim&) = delete;

    // One attempt; false when another process (or another claim of this one) holds the report.
    bool tryClaim(const std::wstring& dumpPath);
    // Attempts for up to waitMs: another process's resend holds a report only for a moment.
    bool claimWithin(const std::wstring& dumpPath, DWORD waitMs);
    // Takes over the claim `inherited` when it is an open handle of this report's claim file
    // (handed down by the process that started this one); otherwise tries a claim of its own.
    bool adoptOrClaim(const std::wstring& dumpPath, HANDLE inherited);

    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }
    void release();

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The handle named by kClaimHandleVariable in this process's environment; null when unset.
HANDLE inheritedClaimHandle();

}  // namespace logger
}  // namespace gorse
