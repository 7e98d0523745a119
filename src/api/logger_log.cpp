// The facade's log calls: each captures what the call means (level, message, per-call fields,
// identity, time) into its thread's capture space and hands it to the sender thread without
// taking a lock. A short message without fields allocates nothing.
#include <GorseLogger.h>

#include "pipeline/capture.h"
#include "pipeline/delivery_stats.h"
#include "pipeline/log_queue.h"
#include "platform/clock.h"

namespace gorse {
namespace logger {
namespace {

// The call as it was made, handed to the sender thread, which builds the record later exactly as
// it would have been built here. Logging must never throw into the host nor wait: a call the
// capture budget cannot take is refused and counted.
template <typename Char>
void captureLog(int level, const Char* message, GorseLoggerUserFields* fields) {
    try {
        CaptureRequest request;
        request.kind = sizeof(Char) == sizeof(char) ? CaptureSlot::Narrow : CaptureSlot::Wide;
        request.level = level;
        request.timeSeconds = unixTimeSeconds();
        size_t length = 0;
        if (message != nullptr) {
            while (message[length] != 0) ++length;
        }
        request.message = message;
        request.messageBytes = length * sizeof(Char);
        // A private copy is made by the capture, so the caller may change or destroy its object
        // while the call travels on.
        if (fields != nullptr) request.fields = &fields->getMap();
        switch (captureCall(request)) {
            case CaptureResult::Taken:
                senderWake().notify();
                break;
            case CaptureResult::RefusedClosed:
                noteClosedDrop();
                break;
            default:
                noteMemoryCapDrop(GorseLoggerLogQueue::getInstance(), 1);
                break;
        }
    } catch (...) {
    }
}

}  // namespace

void GorseLogger::log(_GORSE_LOGGER_LEVEL level, const char* message, GorseLoggerUserFields* fields) {
    captureLog(static_cast<int>(level), message, fields);
}

void GorseLogger::log(_GORSE_LOGGER_LEVEL level, const wchar_t* message, GorseLoggerUserFields* fields) {
    captureLog(static_cast<int>(level), message, fields);
}

void GorseLogger::debug(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_DEBUG, message, fields); }
void GorseLogger::debug(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_DEBUG, message, fields); }

void GorseLogger::info(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_INFO, message, fields); }
void GorseLogger::info(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_INFO, message, fields); }

void GorseLogger::warn(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_WARN, message, fields); }
void GorseLogger::warn(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_WARN, message, fields); }

void GorseLogger::error(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_ERROR, message, fields); }
void GorseLogger::error(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_ERROR, message, fields); }

void GorseLogger::fatal(const char* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_FATAL, message, fields); }
void GorseLogger::fatal(const wchar_t* message, GorseLoggerUserFields* fields) { log(GORSE_LOGGER_LEVEL_FATAL, message, fields); }

}  // namespace logger
}  // namespace gorse
