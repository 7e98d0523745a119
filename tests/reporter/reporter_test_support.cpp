/*
 * Helpers shared by the reporter tests: unique ids, file access, SHA-256 hashing, the library's
 * dump and storage folders, fabricated crash reports, and a child process wrapper for
 * crashReporter.exe. makeReport writes a dump and its .dat record and keeps their exact bytes, so
 * intact() and gone() can later tell whether the reporter left both files alone or deleted both.
 * ReporterProcess starts the program with quoted arguments, wait() gives its exit code or
 * kNotFinished after the guard time, and the destructor ends a child that is still running.
 */
#include "reporter_test_support.h"

#include <rpc.h>
#include <wincrypt.h>

#include "support/test_files.h"
#include "record/types.h"
#include "platform/base64.h"
#include "platform/json_text.h"
#include "platform/text_format.h"
#include "record/record_json.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/text_convert.h"

namespace gorse {
namespace test {

namespace {

// A hung reporter must not hang the suite; a healthy one ends in well under a second.
constexpr DWORD kGuardMs = 120000;

// The folder of the running test executable, or "." when its path has no separator;
// crashReporter.exe is looked for there.
std::wstring programFolder() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, n);
    size_t slash = full.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : full.substr(0, slash);
}

}  // namespace

// A random UUID as text, or empty if it cannot be converted; used for session ids and unique file
// names.
std::string newId() {
    UUID uuid;
    UuidCreate(&uuid);
    RPC_CSTR text = nullptr;
    std::string out;
    if (UuidToStringA(&uuid, &text) == RPC_S_OK) {
        out = reinterpret_cast<const char*>(text);
        RpcStringFreeA(&text);
    }
    return out;
}

// Copies each char into a wchar_t, which converts only ASCII correctly; UUIDs and the fixed names
// passed here are ASCII.
std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

bool fileExists(const std::wstring& path) { return gorse_test::exists(path); }

std::string readBytes(const std::wstring& path) { return gorse_test::readBytes(path, std::string()); }

bool writeBytes(const std::wstring& path, const std::string& bytes) { return gorse_test::writeBytes(path, bytes); }

// Lower-case hex of the digest, 64 characters, for comparison with the collector's dump_sha256;
// empty when any CryptoAPI step fails.
std::string sha256Hex(const std::string& bytes) {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return std::string();
    std::string out;
    HCRYPTHASH hash = 0;
    if (CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
        BYTE digest[32];
        DWORD size = sizeof digest;
        if (CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0) &&
            CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0)) {
            static const char kHex[] = "0123456789abcdef";
            for (DWORD i = 0; i < size; ++i) {
                out += kHex[digest[i] >> 4];
                out += kHex[digest[i] & 15];
            }
        }
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    return out;
}

std::wstring dumpFolder() {
    std::wstring folder;
    logger::getDumpFolder(folder);
    return folder;
}

std::wstring storageRoot() {
    std::wstring root;
    logger::getStorageRoot(root);
    return root;
}

bool ReportFiles::intact() const { return readBytes(dump) == dumpBytes && readBytes(dat) == datBytes; }

bool ReportFiles::gone() const { return !fileExists(dump) && !fileExists(dat); }

void ReportFiles::remove() const {
    DeleteFileW(dump.c_str());
    DeleteFileW(dat.c_str());
}

ReportFiles makeReport(const std::wstring& folder, const std::string& body, size_t dumpSize) {
    ReportFiles report;
    report.sessionId = newId();
    report.body = body;
    // The dump is named after the session id, and the record's name is the dump's full name plus
    // ".dat".
    report.dump = folder + L"\\" + widen(report.sessionId) + L".dmp";
    report.dat = report.dump + L".dat";

    // Any bytes do for the transport; a minidump signature makes a stray file recognisable.
    std::string bytes = "MDMP";
    // Filler that is fixed for each session: the id's bytes are folded into a seed by xor and
    // multiply, then each linear congruential step contributes the state's top eight bits as one
    // byte.
    unsigned int state = 2166136261u;
    for (char c : report.sessionId) state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    while (bytes.size() < dumpSize) {
        state = state * 1664525u + 1013904223u;
        bytes += static_cast<char>(state >> 24);
    }
    // Cuts back to dumpSize, which also trims the four signature bytes when dumpSize is below
    // four.
    bytes.resize(dumpSize);
    report.dumpBytes = bytes;
    writeBytes(report.dump, bytes);

    logger::LogRecord record;
    record["SessionID"] = widen(report.sessionId);
    record["body"] = logger::utf8ToWide(body);
    record["logType"] = L"CRASH";
    record["logLevel"] = L"FATAL";
    record["projectName"] = L"reporter-test";
    record["exceptionName"] = L"EXCEPTION_ACCESS_VIOLATION";
    std::string text = logger::recordToJson(record);
    // Text mode, as the library writes it: the final "\n" lands as CR LF.
    logger::writeTextFile(report.dat, text);
    // Read back rather than taken from text, because text mode changes the line ending on disk.
    report.datBytes = readBytes(report.dat);
    return report;
}

std::wstring reporterPath() { return programFolder() + L"\\crashReporter.exe"; }

ReporterProcess::ReporterProcess(const std::vector<std::wstring>& args) {
    std::wstring line;
    // Each argument is wrapped in quotes without escaping, and args[0] is both the program to
    // start and the first word of the command line.
    for (const std::wstring& arg : args) line += L"\"" + arg + L"\" ";
    std::wstring application = args.empty() ? reporterPath() : args[0];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info_)) {
        // A failed start leaves info_ zeroed, which running() and wait() treat as no process.
        info_ = PROCESS_INFORMATION{};
    }
}

ReporterProcess::~ReporterProcess() {
    if (info_.hProcess == nullptr) return;
    // A child that is still running, such as a dialog nobody answered, is terminated with exit
    // code 1 and given up to ten seconds to end.
    if (running()) {
        TerminateProcess(info_.hProcess, 1);
        WaitForSingleObject(info_.hProcess, 10000);
    }
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
}

bool ReporterProcess::running() const {
    return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

// Waits at most kGuardMs; with no process or on a timeout it gives kNotFinished.
DWORD ReporterProcess::wait() {
    if (info_.hProcess == nullptr) return kNotFinished;
    if (WaitForSingleObject(info_.hProcess, kGuardMs) != WAIT_OBJECT_0) return kNotFinished;
    DWORD code = kNotFinished;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
}

// The process object ends with this scope, so a child that outlives the guard time is terminated
// by the destructor.
DWORD runReporter(const std::vector<std::wstring>& args) {
    ReporterProcess process(args);
    return process.wait();
}

}  // namespace test
}  // namespace gorse
