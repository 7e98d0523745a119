// A small Windows application that uses GorseLogger: configure, install the crash handlers,
// initialize, identify the user, log at every level, and (when asked) crash.
//
//   gorse_example_host.exe [--project KEY] [--version X.Y.Z.W] [--silence on|off] [--ui]
//                          [--linger MS] [--crash access-violation|pure-virtual|invalid-parameter|terminate]
//
// The collector and settings addresses come from the library's defaults, or from the environment
// variables GORSE_LOGGER_COLLECTOR_URL and GORSE_LOGGER_SETTINGS_URL when they are set.
#include <windows.h>

#include <GorseLogger.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

using namespace gorse::logger;

// pure_call_route.cpp: g++'s pure virtual calls go to this handler.
void routePureVirtualCalls(GorsePureCallHandler handler);

namespace {

// ---------------------------------------------------------------------------------------------
// Crash handlers
// ---------------------------------------------------------------------------------------------

using InvalidParameterSetter = GorseInvalidParameterHandler(__cdecl*)(GorseInvalidParameterHandler);
using PureCallSetter = GorsePureCallHandler(__cdecl*)(GorsePureCallHandler);

// The universal C runtime, when the process has it. Code built by MSVC reports invalid parameters
// and pure virtual calls there; MinGW's own runtime never calls such handlers, so a MinGW host
// installs them in the universal runtime too.
HMODULE universalRuntime() {
    HMODULE ucrt = GetModuleHandleW(L"ucrtbase.dll");
    return ucrt != nullptr ? ucrt : LoadLibraryW(L"ucrtbase.dll");
}

template <typename T>
T runtimeFunction(const char* name) {
    HMODULE ucrt = universalRuntime();
    return ucrt == nullptr ? nullptr : reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(ucrt, name)));
}

void installCrashHandlers(GorseLogger* logger) {
    // The unhandled-exception filter, the runtime's pure-call and invalid-parameter handlers and
    // the terminate handler; the three previous handlers land in the logger's saved slots, which
    // DestroyGorseLogger() puts back.
    logger->installCrashHandlers();

    GorsePureCallHandler pureCall = GetHandlePureVirtualCall();
    GorseInvalidParameterHandler invalidParameter = GetHandleInvalidParameterCall();
    routePureVirtualCalls(pureCall);
    if (auto setInvalidParameter = runtimeFunction<InvalidParameterSetter>("_set_invalid_parameter_handler")) {
        setInvalidParameter(invalidParameter);
    }
    if (auto setPureCall = runtimeFunction<PureCallSetter>("_set_purecall_handler")) {
        setPureCall(pureCall);
    }

    // The fifth handler serves dynamic throw() lists, which C++17 code cannot have;
    // libraries built as C++14 or older still reach it.
#if defined(__GLIBCXX__) && _GLIBCXX_USE_DEPRECATED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::set_unexpected(GetHandlUnexpectedCall());
#pragma GCC diagnostic pop
#endif
}

void onCrash(void* context) {
    // Runs on the crashing thread after the dump was written: keep it short and allocation-free.
    const char* name = static_cast<const char*>(context);
    fprintf(stderr, "%s: crashed, the crash report is on its way\n", name);
    fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ways to crash
// ---------------------------------------------------------------------------------------------

// Outside the anonymous namespace: for a class only this file can see, g++ knows every override
// and turns the virtual call below into a direct call to the one it finds.
struct ExampleShape;
// Read back through a volatile pointer, so the compiler cannot know which object's table the call
// below goes through and must use the one the object has while its base is being built.
ExampleShape* volatile g_exampleShapeUnderConstruction = nullptr;

struct ExampleShape {
    ExampleShape();
    virtual ~ExampleShape() = default;
    virtual const char* name() const = 0;
};

__attribute__((noinline)) void describeExampleShapeUnderConstruction() {
    printf("shape %s\n", g_exampleShapeUnderConstruction->name());
}

ExampleShape::ExampleShape() {
    g_exampleShapeUnderConstruction = this;
    describeExampleShapeUnderConstruction();  // the derived part does not exist yet: a pure virtual call
}

struct ExampleCircle : ExampleShape {
    const char* name() const override { return "circle"; }
};

namespace {

__attribute__((noinline)) void crashAccessViolation() {
    // Through a volatile address, so the compiler can neither drop the write nor replace it.
    volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 42;
}

__attribute__((noinline)) void crashPureVirtualCall() { ExampleCircle circle; }

__attribute__((noinline)) void crashInvalidParameter() {
    using Compare = int(__cdecl*)(const wchar_t*, const wchar_t*);
    Compare compare = runtimeFunction<Compare>("_wcsicmp");
    if (compare == nullptr) {
        fprintf(stderr, "this system has no universal C runtime; nothing to crash in\n");
        return;
    }
    compare(nullptr, L"text");  // a null string is an invalid parameter for the runtime
}

__attribute__((noinline)) void crashTerminate() { throw std::runtime_error("nobody catches this"); }

bool crash(const std::string& kind) {
    printf("crashing: %s\n", kind.c_str());
    fflush(stdout);
    if (kind == "access-violation") {
        crashAccessViolation();
    } else if (kind == "pure-virtual") {
        crashPureVirtualCall();
    } else if (kind == "invalid-parameter") {
        crashInvalidParameter();
    } else if (kind == "terminate") {
        crashTerminate();
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------------------------

void logAtEveryLevel(GorseLogger* logger) {
    GorseLoggerUserFields* fields = CreateGorseLoggerUserFields();
    fields->clear();
    fields->insert("screen", "settings");
    fields->insert("city", L"\xC11C\xC6B8");  // Seoul, in Hangul

    logger->debug("narrow debug: cache warmed", fields);
    logger->debug(L"wide debug: cache warmed \x2713", fields);
    logger->info("narrow info: application started");
    logger->info(L"wide info: application started \x2713");
    logger->warn("narrow warn: disk space is low", fields);
    logger->warn(L"wide warn: disk space is low", fields);
    logger->error("narrow error: could not open the project file");
    logger->error(L"wide error: could not open \x201Cproject.dat\x201D");
    logger->fatal("narrow fatal: configuration is unusable", fields);
    logger->fatal(L"wide fatal: configuration is unusable", fields);
    logger->log(GORSE_LOGGER_LEVEL_INFO, "narrow log() call at INFO");
    logger->log(GORSE_LOGGER_LEVEL_WARN, L"wide log() call at WARN");
    fields->clear();
}

struct Options {
    std::string project = "gorse-example";
    std::string version = "1.0.0.1";
    bool silence = true;
    bool showUi = false;
    int lingerMs = 3000;
    std::string crashKind;
};

int usage(const char* program) {
    fprintf(stderr,
            "usage: %s [--project KEY] [--version X.Y.Z.W] [--silence on|off] [--ui] [--linger MS]\n"
            "          [--crash access-violation|pure-virtual|invalid-parameter|terminate]\n",
            program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--project" && hasValue) {
            options.project = argv[++i];
        } else if (arg == "--version" && hasValue) {
            options.version = argv[++i];
        } else if (arg == "--silence" && hasValue) {
            options.silence = std::strcmp(argv[++i], "off") != 0;
        } else if (arg == "--ui") {
            options.showUi = true;
        } else if (arg == "--linger" && hasValue) {
            options.lingerMs = std::atoi(argv[++i]);
        } else if (arg == "--crash" && hasValue) {
            options.crashKind = argv[++i];
        } else {
            return usage(argv[0]);
        }
    }

    // 1. Configuration.
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey(options.project.c_str());
    config->setProjectVersion(options.version.c_str());
    config->setServiceZone(GORSE_SERVICE_ZONE_REAL);
    config->enableCrashReporter(true);
    config->enableCrashSilenceMode(options.silence);  // off: crashReporter.exe takes over
    config->exposeExternalCrashReporterUI(options.showUi);
    config->enableApplyGDPR(false);
    // The texts crashReporter.exe shows; set them after the project key.
    config->setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN,
                                            L"Example Host stopped unexpectedly. Sending the crash report helps "
                                            L"us fix the problem.");
    config->setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_KR,
                                            L"\xC608\xC81C \xD504\xB85C\xADF8\xB7A8\xC774 "
                                            L"\xC885\xB8CC\xB418\xC5C8\xC2B5\xB2C8\xB2E4.");

    // 2. Crash handlers, before initialization so an early crash is caught too.
    GorseLogger* logger = GetGorseLogger();
    installCrashHandlers(logger);
    logger->setCrashCallback(onCrash, const_cast<char*>("gorse_example_host"));

    // 3. Initialization: false with GetLastError() 1247 (second time) or 87 (bad configuration).
    if (!logger->initialize(config)) {
        fprintf(stderr, "initialization failed, error %lu\n", GetLastError());
        return 1;
    }
    printf("initialized: project %s, version %s\n", config->getProjectKey(), config->getProjectVersion());

    // 4. Who is using the application; these fields travel with every log and crash report.
    logger->setUserId("user-0042");
    logger->addUserField("plan", "trial");
    logger->addUserField("nickname", L"\xAE40\xCCA0\xC218");  // a Korean name
    logger->addCrashField("build", "example-nightly");

    // 5. Logs.
    logAtEveryLevel(logger);
    printf("logged 12 records\n");
    fflush(stdout);

    if (!options.crashKind.empty() && !crash(options.crashKind)) return usage(argv[0]);

    // The library sends from a background thread and does not hold the process open at exit:
    // give it a moment to deliver what was logged.
    Sleep(static_cast<DWORD>(options.lingerMs > 0 ? options.lingerMs : 0));
    DestroyGorseLogger();
    printf("done\n");
    return 0;
}
