// The host side of the crash tests: each crash program installs the library's handlers the way an
// application does, initializes the logger from an options file the test driver wrote, and then
// crashes in its own way.
//
// Options file (UTF-8 JSON, path in argv[1]):
//   project      project key
//   silence      crash silence mode (default true)
//   exposeUi     exposeExternalCrashReporterUI (default false)
//   crashFields  {key: value} added with addCrashField before initialization
//   callbackLog  the crash callback appends one line per call: "callback <dumps> <dats>", the
//                numbers of ".dmp" and ".dat" files in the dump folder at that moment
//   snapshotDir  the crash callback copies every dump there (they may be gone after delivery)
//   goEvent      name of an event to wait for (up to 60 s) between initialization and the crash,
//                so the driver can see the session log arrive first
//   waitResend   after initialization, wait (up to 60 s) until the dump folder holds no dump
//   recentLogs   setCrashRecentLogs before initialization (default 0: off)
//   logs         bodies logged at WARN after "crash host ready", before the crash
#pragma once

#include <windows.h>

#include <string>

namespace gorse_crash_test {

// Runs the host: install handlers, initialize, wait as told, then call crash(). Returns the
// process exit code when crash() returns (it should not) or when initialization fails (10).
int runHost(void (*crash)());

// The ucrtbase.dll handler setter, loaded at run time; null when missing. MinGW code calls its
// own runtime, whose invalid-parameter handler never fires, so a host built with another compiler
// is imitated through the universal runtime.
using InvalidParameterHandler = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t);
HMODULE universalRuntime();

}  // namespace gorse_crash_test
