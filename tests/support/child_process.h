// A program a test starts as a child process and waits for.
#pragma once

#include <windows.h>

#include <string>

namespace gorse_test {

class ChildProcess {
public:
    ChildProcess() = default;
    // Closes the handles only: a child that is still running is left to the caller's decision.
    ~ChildProcess() {
        if (info_.hThread != nullptr) CloseHandle(info_.hThread);
        if (info_.hProcess != nullptr) CloseHandle(info_.hProcess);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `commandLine`. The program is `program`, or when that is empty the command line's
    // first word; `environmentBlock` (UTF-16, double-NUL ended) replaces the test's environment
    // unless it is null; `folder` is the child's current folder unless it is empty. False when
    // the child could not be started (GetLastError() says why).
    bool start(const std::wstring& program, std::wstring commandLine, std::wstring* environmentBlock = nullptr,
               const std::wstring& folder = std::wstring()) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        return CreateProcessW(program.empty() ? nullptr : program.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                              environmentBlock != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0,
                              environmentBlock != nullptr ? &(*environmentBlock)[0] : nullptr,
                              folder.empty() ? nullptr : folder.c_str(), &startup, &info_) != FALSE;
    }

    // True when the child has ended, waiting for it at most limitMs.
    bool wait(DWORD limitMs) {
        return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, limitMs) == WAIT_OBJECT_0;
    }

    // The exit code of a child that has ended.
    DWORD exitCode() const {
        DWORD code = 0xFFFFFFFF;
        if (info_.hProcess != nullptr) GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }

    void terminate(UINT exitCode) {
        if (info_.hProcess != nullptr) TerminateProcess(info_.hProcess, exitCode);
    }

private:
    PROCESS_INFORMATION info_ = {};
};

}  // namespace gorse_test
