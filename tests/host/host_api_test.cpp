// A host's view of the library: the public header and GorseLogger.dll through its import library.
#include <gtest/gtest.h>

#include <GorseLogger.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_root.h"

using namespace gorse::logger;

namespace {

// OutputDebugStringW raises a debug-print exception that a vectored handler sees before the system
// swallows it: the way a debugger reads the text, without one being attached.
std::vector<std::string> g_debugLines;

LONG CALLBACK collectDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->NumberParameters >= 2) {
        size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
        if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && length > 0) {
            g_debugLines.emplace_back(reinterpret_cast<const char*>(record->ExceptionInformation[1]), length - 1);
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

class HostApi : public ::testing::Test {
protected:
    void SetUp() override {
        g_debugLines.clear();
        handler_ = AddVectoredExceptionHandler(1, &collectDebugOutput);
    }
    void TearDown() override { RemoveVectoredExceptionHandler(handler_); }

    // The last error, read before anything else can change it, and the debug lines seen.
    void expectFailure(bool result, DWORD lastError, const std::string& line) {
        DWORD error = GetLastError();
        EXPECT_FALSE(result);
        EXPECT_EQ(error, lastError);
        bool seen = false;
        for (const std::string& l : g_debugLines) seen = seen || l.find(line) == 0;
        EXPECT_TRUE(seen) << "debug output did not carry: " << line;
    }

    // Whatever an initialization keeps on disk lands in a folder of this test's own.
    gorse_test::ScopedTempRoot temp_;
    void* handler_ = nullptr;
};

TEST_F(HostApi, ObtainsTheThreeSingleInstances) {
    GorseLogger* logger = GetGorseLogger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger, GorseLogger::GetInstance());
    EXPECT_EQ(GetGorseLoggerConfiguration(), GorseLoggerConfiguration::GetInstance());
    ASSERT_NE(GetGorseLoggerConfiguration(), nullptr);

    GorseLoggerUserFields* first = CreateGorseLoggerUserFields();
    GorseLoggerUserFields* second = CreateGorseLoggerUserFields();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, GorseLoggerUserFields::GetInstance());
    first->clear();
    EXPECT_TRUE(first->insert("seen", L"through both"));
    EXPECT_TRUE(second->find("seen"));
    first->clear();
}

TEST_F(HostApi, EmptyProjectKeyIsRefusedWith20002) {
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey("");
    SetLastError(0);
    bool result = GetGorseLogger()->initialize(config);
    expectFailure(result, 87, "20002 : ProjectKey is null or empty string!!");

    g_debugLines.clear();
    SetLastError(0);
    result = GetGorseLogger()->initialize(nullptr);
    expectFailure(result, 87, "20002 : ProjectKey is null or empty string!!");
}

TEST_F(HostApi, SecondInitializationIsRefusedWith20000) {
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey("HostApiTest");
    config->setProjectVersion("1.0.0.0");
    config->enableCrashReporter(false);
    if (!GetGorseLogger()->initialize(config)) {
        GTEST_SKIP() << "the logger does not initialize in this build, so there is no second initialization";
    }
    g_debugLines.clear();
    SetLastError(0);
    bool result = GetGorseLogger()->initialize(config);
    expectFailure(result, 1247, "20000 : GorseLogger is already initalized!!");
    // Replacing the implementation runs the shutdown, so the sender thread is joined before the
    // test's temporary folder goes away.
    *GetGorseLogger() = GorseLogger();
}

TEST_F(HostApi, ConfigurationAcrossTheBoundary) {
    GorseLoggerConfiguration config;  // the host's own object, built by the exported constructor
    EXPECT_TRUE(config.isEnableCrashReporter());
    EXPECT_TRUE(config.isEnableCrashSilenceMode());
    EXPECT_FALSE(config.isExposeExternalCrashReporterUI());
    EXPECT_FALSE(config.isEnableApplyGDPR());
    EXPECT_EQ(config.getServiceZone(), GORSE_SERVICE_ZONE_REAL);
    std::string longKey(300, 'k');
    config.setProjectKey(longKey.c_str());
    EXPECT_EQ(std::string(config.getProjectKey()), std::string(255, 'k'));
    config.setProjectKey(nullptr);
    EXPECT_STREQ(config.getProjectKey(), "");

    GorseLoggerConfiguration moved(std::move(config));
    moved.setServiceZone(GORSE_SERVICE_ZONE_BETA);
    EXPECT_EQ(moved.getServiceZone(), GORSE_SERVICE_ZONE_BETA);
}

TEST_F(HostApi, UserIdAndFieldsAcrossTheBoundary) {
    GorseLogger* logger = GetGorseLogger();
    logger->setUserId("a");
    logger->setUserId(L"b");
    EXPECT_STREQ(logger->getUserId(), "a");
    EXPECT_STREQ(logger->getUserIdW(), L"b");
    logger->setUserId(static_cast<const char*>(nullptr));
    EXPECT_STREQ(logger->getUserId(), "");

    EXPECT_TRUE(logger->addUserField("tier", "gold"));
    EXPECT_TRUE(logger->addUserField("tier", L""));
    EXPECT_FALSE(logger->addUserField("", "x"));
    EXPECT_FALSE(logger->addUserField("9tier", "x"));
    EXPECT_FALSE(logger->addUserField("two words", L"x"));
    EXPECT_FALSE(logger->addUserField(nullptr, "x"));
    logger->removeUserField("tier");
    logger->removeUserField(nullptr);
    logger->clearUserFileds();
    EXPECT_TRUE(logger->addCrashField("logType", "x"));
    EXPECT_FALSE(logger->addCrashField("bad key", L"x"));

    GorseLoggerUserFields fields;  // the host's own object
    EXPECT_TRUE(fields.insert("Key", "first"));
    EXPECT_TRUE(fields.insert("Key", "second"));
    EXPECT_FALSE(fields.insert("key with space", "x"));
    EXPECT_EQ(fields.getMap().at("Key"), L"first");
    // Entries the host puts into the map are freed by the library, and the other way round.
    fields.getMap()["has space"] = L"x";
    EXPECT_TRUE(fields.find("has space"));
    GorseLoggerUserFields other(std::move(fields));
    EXPECT_EQ(other.size(), 2);
    other.clear();
    EXPECT_TRUE(other.empty());
}

TEST_F(HostApi, CrashHandlerExports) {
    EXPECT_NE(GetHandlePureVirtualCall(), nullptr);
    EXPECT_NE(GetHandleInvalidParameterCall(), nullptr);
    EXPECT_NE(GetHandleTerminateCall(), nullptr);
    EXPECT_NE(GetHandlUnexpectedCall(), nullptr);
    EXPECT_NE(GetHandleTerminateCall(), GetHandlUnexpectedCall());
    EXPECT_NE(GetHandleAbortSignal(), nullptr);

    // A breakpoint reaching the filter is left to the system.
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_BREAKPOINT;
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};
    EXPECT_EQ(GetHandleException(&pointers), EXCEPTION_CONTINUE_SEARCH);
}

LONG WINAPI hostFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
void __cdecl hostAbortHandler(int) {}
void __cdecl laterAbortHandler(int) {}

TEST_F(HostApi, DestroyGorseLoggerPutsBackTheSavedFilterAndAbortHandler) {
    GorseLogger* logger = GetGorseLogger();
    SetUnhandledExceptionFilter(&hostFilter);
    signal(SIGABRT, &hostAbortHandler);
    logger->installCrashHandlers();
    EXPECT_EQ(logger->previousExceptionFilter, &hostFilter);
    EXPECT_EQ(logger->previousAbortSignalHandler(), &hostAbortHandler);
    // The library's handlers are in place until the host asks for its own back.
    EXPECT_EQ(SetUnhandledExceptionFilter(&GetHandleException), &GetHandleException);
    EXPECT_EQ(signal(SIGABRT, GetHandleAbortSignal()), GetHandleAbortSignal());
    DestroyGorseLogger();
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), &hostFilter);
    EXPECT_EQ(signal(SIGABRT, &laterAbortHandler), &hostAbortHandler);
    // A handler the host set after the library's is not the library's to replace.
    DestroyGorseLogger();
    EXPECT_EQ(signal(SIGABRT, SIG_DFL), &laterAbortHandler);
    std::set_terminate(nullptr);
}

}  // namespace
