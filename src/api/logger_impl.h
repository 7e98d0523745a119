// Private data of the exported GorseLogger. One per GorseLogger that was constructed; the single
// instance's implementation lives to the end of the process.
#pragma once

#include <windows.h>

#include <GorseLogger.h>

#include <memory>
#include <string>

#include "api/logger_core.h"

namespace gorse {
namespace logger {

class GorseLoggerImpl {
public:
    GorseLoggerImpl() : core(new GorseLoggerCore()) {}
    GorseLoggerImpl(const GorseLoggerImpl&) = delete;
    GorseLoggerImpl& operator=(const GorseLoggerImpl&) = delete;

    bool initialized = false;
    std::string userId;    // last text given to setUserId(const char*)
    std::wstring userIdW;  // last text given to setUserId(const wchar_t*)
    // Deleting the implementation (move assignment of GorseLogger) runs the core's shutdown.
    std::unique_ptr<GorseLoggerCore> core;
    // The SIGABRT handler installCrashHandlers() found before the library's own.
    GorseAbortSignalHandler previousAbortSignalHandler = nullptr;
    // Serializes initializeImplementation, so two host threads never both start a logger.
    SRWLOCK initLock = SRWLOCK_INIT;
};

}  // namespace logger
}  // namespace gorse
