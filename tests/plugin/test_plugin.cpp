// A plugin DLL of the kind a host loads and frees at will: it links GorseLogger.dll, and the
// host reaches the library only through it.
#include <GorseLogger.h>

using namespace gorse::logger;

extern "C" {

// Initializes the logger for `projectKey` (the collector comes from the environment) and logs
// `message` at INFO. False when the logger does not initialize.
__declspec(dllexport) bool plugin_start(const char* projectKey, const char* message) {
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey(projectKey);
    config->setProjectVersion("1.0.0.0");
    config->setServiceZone(GORSE_SERVICE_ZONE_ALPHA);
    config->enableCrashReporter(false);
    if (!GetGorseLogger()->initialize(config)) return false;
    GetGorseLogger()->info(message);
    return true;
}

__declspec(dllexport) void plugin_log(const char* message) { GetGorseLogger()->info(message); }
}
