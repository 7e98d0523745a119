// The facade's log calls: each captures what the call means (level, message, per-call fields,
// identity snapshot, time) and hands it to the sender thread without taking a lock.
#include <GorseLogger.h>

#include <memory>

#include "pipeline/capture.h"
#include "pipeline/log_queue.h"
#include "platform/clock.h"
#include "platform/text_convert.h"
#include "record/identity.h"

namespace gorse {
namespace logger {
namespace {

// The call as it was made, handed to the sender thread, which builds the record later exactly as
// it would have been built here. Logging must never throw into the host: an allocation failure
// costs this one record only.
template <typename Char>
void captureLog(int level, const Char* message, GorseLoggerUserFields* fields) {
    try {
        std::unique_ptr<CapturedLog> node(new CapturedLog());
        node->level = level;
        node->timeSeconds = unixTimeSeconds();
        node->kind = sizeof(Char) == sizeof(char) ? CapturedLog::Kind::Narrow : CapturedLog::Kind::Wide;
        size_t length = 0;
        if (message != nullptr) {
            while (message[length] != 0) ++length;
        }
        if (!node->message.assign(message, length * sizeof(Char))) return;
        // A private copy, so the caller may change or destroy its object while the call travels on.
        if (fields != nullptr) node->fields = fields->getMap();
        node->identity = currentIdentity();
        node->bytes = capturedBytes(*node);
        GorseLoggerLogQueue::getInstance().capture(node.release());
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
