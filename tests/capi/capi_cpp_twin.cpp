// The "same" sequence of capi_host.c, call for call, through the C++ classes of GorseLogger.h:
// the records both send must be equal but for what differs per process.
// Usage: capi_cpp_twin <key> [shutdown]. Exit codes as capi_host's. With "shutdown" the sequence
// ends with the C interface's gorse_shutdown instead of a flush, and the calls after it must be
// refused: a C++ host ends delivery that way too.
#include <windows.h>

#include <GorseLogger.h>
// Both public headers in one C++ file: their shared declarations must agree.
#include <gorse_logger.h>

#include <cstring>

using namespace gorse::logger;

int main(int argc, char** argv) {
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey(argc > 1 ? argv[1] : "");
    config->setProjectVersion("1.0.0.1");
    config->setServiceZone(GORSE_SERVICE_ZONE_BETA);
    config->enableCrashReporter(false);
    config->enableApplyGDPR(true);
    GorseLogger* logger = GetGorseLogger();
    if (!logger->initialize(config)) return 10;
    logger->setUserId("twin-user");
    logger->addUserField("team", "core");
    logger->addUserField("city", L"Z\u00fcrich");
    GorseLoggerUserFields fields;
    fields.insert("k1", "v1");
    fields.insert("wide", L"Wert \u00e4");
    fields.insert("team", "per-call wins");
    logger->info("twin narrow", &fields);
    logger->error(L"twin wide \u00fc");
    logger->log(GORSE_LOGGER_LEVEL_FATAL, "twin fatal", &fields);
    logger->warn(static_cast<const char*>(nullptr), &fields);
    logger->removeUserField("team");
    logger->info(L"twin after remove");
    if (argc > 2 && std::strcmp(argv[2], "shutdown") == 0) {
        const int done = gorse_shutdown(60000);
        logger->info("after shutdown");
        if (gorse_flush(0) != 0 || std::strcmp(gorse_last_error(), "shut down") != 0) return 2;
        return done ? 0 : 1;
    }
    return logger->flush(60000) ? 0 : 1;
}
