// crashReporter.exe REPORTER_PATH COLLECTOR_URL SHOW_UI DUMP_PATH PROJECT_KEY
//
// Started by GorseLogger.dll after a crash when crash silence mode is off; the crashed host waits
// for this program, bounded (10 minutes with the window, 60 s without), and hands it the report's
// claim. See reporter_core.h for what it does and its exit codes.
#include <windows.h>

#include <string>
#include <vector>

#include "dialog.h"
#include "reporter_core.h"

int wmain(int argc, wchar_t** argv) {
    using namespace gorse::reporter;
    try {
        std::vector<std::wstring> args;
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : L"");
        Arguments parsed;
        int code = parseArguments(args, parsed);
        if (code != kExitSent) return code;
        code = locateDump(parsed);
        if (code != kExitSent) return code;
        return runReporter(parsed, &askUser);
    } catch (...) {
        // Out of memory and the like: the files are still in place for the library's resend.
        return 1;
    }
}
