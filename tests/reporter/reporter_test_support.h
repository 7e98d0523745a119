// Shared by the crash reporter's test programs: crash reports on disk as the library leaves them,
// and crashReporter.exe started as the library starts it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace gorse {
namespace test {

// A fresh UUID text (also used as session identifier and file name).
std::string newId();
std::wstring widen(const std::string& ascii);

bool fileExists(const std::wstring& path);
// Whole file as bytes; empty when it cannot be read.
std::string readBytes(const std::wstring& path);
bool writeBytes(const std::wstring& path, const std::string& bytes);
// Lower-case hex SHA-256 of the bytes (empty on failure).
std::string sha256Hex(const std::string& bytes);

// The library's dump folder (created when missing) and its storage root.
std::wstring dumpFolder();
std::wstring storageRoot();

// One report as the library stores it before it starts the reporter: "<folder>\<id>.dmp" and
// "<folder>\<id>.dmp.dat" (the record as compact JSON, written in text mode).
struct ReportFiles {
    std::string sessionId;
    std::string body;
    std::wstring dump;
    std::wstring dat;
    std::string dumpBytes;
    std::string datBytes;

    // Both files still there, byte for byte as written.
    bool intact() const;
    bool gone() const;
    void remove() const;
};
ReportFiles makeReport(const std::wstring& folder, const std::string& body, size_t dumpSize = 40000);

// crashReporter.exe beside the test program.
std::wstring reporterPath();

// A started reporter; the destructor ends it if it is still running.
class ReporterProcess {
public:
    // args[0] is the reporter path; the command line quotes every argument and ends with a space,
    // as the library builds it.
    explicit ReporterProcess(const std::vector<std::wstring>& args);
    ~ReporterProcess();
    ReporterProcess(const ReporterProcess&) = delete;
    ReporterProcess& operator=(const ReporterProcess&) = delete;

    bool started() const { return info_.hProcess != nullptr; }
    DWORD pid() const { return info_.dwProcessId; }
    bool running() const;
    // The exit code, or kNotFinished when the process did not end within the guard time.
    DWORD wait();

    static constexpr DWORD kNotFinished = 0xFFFFFFFF;

private:
    PROCESS_INFORMATION info_{};
};

// Runs the reporter to its end; its exit code (kNotFinished when it hung).
DWORD runReporter(const std::vector<std::wstring>& args);

}  // namespace test
}  // namespace gorse
