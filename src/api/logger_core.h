// The running logger behind the facade: turns a configuration into endpoints, queues, the sender
// thread and the crash module. Owned by GorseLoggerImpl; called from the host thread that
// initializes.
#pragma once

namespace gorse {
namespace logger {

class GorseLoggerConfiguration;

class GorseLoggerCore {
public:
    GorseLoggerCore() = default;
    ~GorseLoggerCore();
    GorseLoggerCore(const GorseLoggerCore&) = delete;
    GorseLoggerCore& operator=(const GorseLoggerCore&) = delete;

    // True when the logger runs afterwards. On false nothing was started and the call may be
    // repeated.
    bool initialize(GorseLoggerConfiguration* config);

    // True once any core's initialize succeeded in this process (through the C++ classes or the
    // C interface): what gorse_shutdown and gorse_flush ask before answering "not initialized".
    static bool initializedInProcess();

private:
    bool sessionLogSent = false;  // the session log goes out once per process
    bool started = false;         // this core started the sender; only then does it stop it
};

}  // namespace logger
}  // namespace gorse
