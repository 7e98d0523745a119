/*
 * Checks GorseLoggerCore::initialize against refused configurations and checks how long it takes
 * against a silent settings server. A refused call must return false, set the last error to
 * ERROR_INVALID_PARAMETER, write exactly one line to the debug output, and leave the queue and
 * sender singletons untouched. The debug lines are captured by swapping in a sink for the length
 * of each case. Destroying a core that never initialized must not stop a sender that is already
 * running. A successful initialize must return without waiting for the settings fetch.
 */
#include <gtest/gtest.h>

#include <GorseLogger.h>

#include <string>
#include <vector>

#include "api/public_error.h"
#include "api/logger_core.h"
#include "pipeline/log_queue.h"
#include "pipeline/log_sender.h"
#include "support/collector_client.h"
#include "support/temp_root.h"

using namespace gorse::logger;

namespace {

// Points at the current fixture's line vector only between SetUp and TearDown; lines written
// outside that window are dropped.
std::vector<std::wstring>* g_lines = nullptr;
void captureLine(const wchar_t* line) {
    if (g_lines) g_lines->push_back(line);
}

struct RefusedCase {
    const char* label;
    const char* version;  // the test program has no version resource to fall back on
    int zone;
    const wchar_t* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class RefusedInitialization : public ::testing::TestWithParam<RefusedCase> {
protected:
    // setDebugOutputSink returns the sink it replaces, which is kept so TearDown can put it back
    // for later tests.
    void SetUp() override {
        g_lines = &lines_;
        previous_ = setDebugOutputSink(&captureLine);
    }
    void TearDown() override {
        setDebugOutputSink(previous_);
        g_lines = nullptr;
    }
    std::vector<std::wstring> lines_;
    DebugOutputSink previous_ = nullptr;
};

}  // namespace

TEST_P(RefusedInitialization, ReportsAndChangesNothing) {
    const RefusedCase& c = GetParam();
    GorseLoggerConfiguration config;
    config.setProjectKey("unit-init-refused");
    config.setProjectVersion(c.version);
    config.setServiceZone(static_cast<_GORSE_SERVICE_ZONE>(c.zone));

    GorseLoggerCore core;
    // Cleared first so the expected ERROR_INVALID_PARAMETER can only have been set by initialize
    // itself.
    SetLastError(0);
    EXPECT_FALSE(core.initialize(&config));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.message);

    // All five checks read process-wide singletons; an empty key or URL and a stopped sender show
    // that the refused call reached none of them.
    EXPECT_EQ(GorseLoggerLogQueue::getInstance().projectKey(), "");
    EXPECT_EQ(GorseLoggerUsageLogQueue::getInstance().projectKey(), "");
    EXPECT_EQ(GorseLoggerUsageLogQueue::getInstance().hostProjectKey(), "");
    EXPECT_FALSE(GorseLoggerLogSender::getInstance().isRunning());
    EXPECT_EQ(GorseLoggerLogSender::getInstance().collectorUrl(), "");
}

// Zones 3 and -1 are refused with code 20003. The last row shows the version is checked before the
// zone, since an empty version with zone 7 reports only 20002.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInitialization,
    ::testing::Values(
        RefusedCase{"EmptyVersion", "", 2, L"20002 : ProjectVersion is null or empty string!!"},
        RefusedCase{"ZoneThree", "1.0", 3, L"20003 : ServiceZone is missing!! (serviceZone is a strange value!!"},
        RefusedCase{"NegativeZone", "1.0", -1, L"20003 : ServiceZone is missing!! (serviceZone is a strange value!!"},
        RefusedCase{"EmptyVersionWinsOverBadZone", "", 7, L"20002 : ProjectVersion is null or empty string!!"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

TEST(InitializationShutdown, ACoreThatNeverStartedLeavesTheRunningSenderAlone) {
    GorseLoggerLogSender& sender = GorseLoggerLogSender::getInstance();
    // The post function answers S_OK without touching the network, so starting against localhost:1
    // sends nothing.
    sender.setPostFunction([](const std::wstring&, const std::string&) -> HRESULT { return S_OK; });
    ASSERT_TRUE(sender.start("https://localhost:1/v2/log"));
    { GorseLoggerCore idle; }  // destroyed without a successful initialize
    EXPECT_TRUE(sender.isRunning());
    // Stopping the sender and clearing the post function return the shared sender to idle for the
    // tests that follow.
    sender.stop();
    sender.setPostFunction(nullptr);
}

// Initialization does its local work and returns: the settings are fetched by the sender thread.
// A generous bound, as a liveness check: a settings server that accepts and never answers used to
// hold initialize() for the whole time limit of the exchange.
TEST(InitializationNetwork, ReturnsPromptlyWhileTheSettingsServerStaysSilent) {
    // Needs the control server named by GORSE_TEST_CONTROL_URL. The scripted answer makes the
    // settings path accept the request and never answer.
    gorse::test::CollectorClient collector;
    ASSERT_TRUE(collector.configured()) << "GORSE_TEST_CONTROL_URL is not set";
    gorse_test::ScopedTempRoot temp;
    const std::string key = gorse::test::uniqueProjectKey("unit-init", "silent");
    gorse::test::ScriptedAnswer silent;
    silent.path = "/v2/" + key + "/logsconf";
    silent.hang = true;
    ASSERT_TRUE(collector.script(silent));

    GorseLoggerConfiguration config;
    config.setProjectKey(key.c_str());
    config.setProjectVersion("1.0");
    config.enableCrashReporter(false);
    GorseLoggerCore core;
    ULONGLONG start = GetTickCount64();
    EXPECT_TRUE(core.initialize(&config));
    // 4000 ms is generous next to the local work. The settings are still not settled afterwards,
    // which shows the fetch is left pending on the sender thread.
    EXPECT_LT(GetTickCount64() - start, 4000u);
    EXPECT_FALSE(GorseLoggerLogSender::getInstance().settingsSettled());
}
