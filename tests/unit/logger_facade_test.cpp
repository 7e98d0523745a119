/*
 * Checks GorseLogger's facade calls against the state they change: the process-wide identity, the
 * crash reporter's fields and callback, and the lines sent to the debug-output sink. Each Facade
 * test routes the sink to captureLine, which appends to g_lines. It also empties the identity's
 * user id and fields, because that state outlives any one GorseLogger. TearDown puts the earlier
 * sink back. Move semantics and the singleton's saved-handler slots are checked last.
 */
#include <gtest/gtest.h>

#include <GorseLogger.h>

#include <string>
#include <utility>
#include <vector>

#include "api/public_error.h"
#include "crash/crash_reporter.h"
#include "pipeline/log_queue.h"
#include "record/identity.h"

using namespace gorse::logger;

namespace {

std::vector<std::wstring> g_lines;
void captureLine(const wchar_t* line) { g_lines.push_back(line); }

// Captures the error lines and starts every test with empty user data in the log queue.
class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        // Keeping the returned sink lets TearDown restore it, so later suites stop writing into
        // g_lines.
        previous_ = setDebugOutputSink(&captureLine);
        clearIdentityUserFields();
        setIdentityUserId(L"");
    }
    void TearDown() override { setDebugOutputSink(previous_); }

    static GorseLoggerLogQueue& queue() { return GorseLoggerLogQueue::getInstance(); }

    GorseLogger logger;
    DebugOutputSink previous_ = nullptr;
};

// The facade keeps its own narrow and wide copies, while the identity holds only the latest value
// in wide form. After "a" then L"b", getUserId still gives "a". The byte 0xE9 arrives as U+00E9 in
// the identity while the narrow copy keeps the byte, and a null of either kind empties the value.
TEST_F(Facade, UserIdFormsAreKeptApartWhileTheQueueTakesTheLast) {
    logger.setUserId("a");
    EXPECT_EQ(currentIdentity()->userId, L"a");
    logger.setUserId(L"b");
    EXPECT_EQ(currentIdentity()->userId, L"b");
    EXPECT_STREQ(logger.getUserId(), "a");
    EXPECT_STREQ(logger.getUserIdW(), L"b");

    logger.setUserId("caf\xe9");
    EXPECT_EQ(currentIdentity()->userId, L"caf\u00e9");
    EXPECT_STREQ(logger.getUserId(), "caf\xe9");

    logger.setUserId(static_cast<const char*>(nullptr));
    EXPECT_EQ(currentIdentity()->userId, L"");
    EXPECT_STREQ(logger.getUserId(), "");
    logger.setUserId(static_cast<const wchar_t*>(nullptr));
    EXPECT_STREQ(logger.getUserIdW(), L"");
}

// The expected map gives the rules: a repeated key replaces the value, and an empty value returns
// true but neither stores nor removes anything, so tier keeps platinum and blank never appears.
TEST_F(Facade, AddUserFieldStoresUnderTheRawKeyAndIgnoresEmptyValues) {
    EXPECT_TRUE(logger.addUserField("tier", "gold"));
    EXPECT_TRUE(logger.addUserField("tier", L"platinum"));  // replaces, unlike GorseLoggerUserFields
    EXPECT_TRUE(logger.addUserField("tier", ""));           // true, but the entry stays
    EXPECT_TRUE(logger.addUserField("blank", L""));
    EXPECT_TRUE(logger.addUserField("body", "kept raw"));  // rewriting happens when records are built
    std::map<std::string, std::wstring> expected = {{"body", L"kept raw"}, {"tier", L"platinum"}};
    EXPECT_EQ(currentIdentity()->userFields, expected);
}

TEST_F(Facade, AddUserFieldRefusesBadKeys) {
    // Refused keys are empty, start with a digit, or hold a space or a dot; each is tried with
    // both value forms.
    for (const char* key : {"", "9lives", "two words", "a.b"}) {
        EXPECT_FALSE(logger.addUserField(key, "v")) << key;
        EXPECT_FALSE(logger.addUserField(key, L"v")) << key;
    }
    EXPECT_FALSE(logger.addUserField(nullptr, "v"));
    EXPECT_TRUE(currentIdentity()->userFields.empty());
    EXPECT_TRUE(g_lines.empty());  // refused keys are not reported
}

TEST_F(Facade, RemoveAndClearUserFields) {
    logger.addUserField("a", "1");
    logger.addUserField("b", "2");
    // None of these three calls removes anything, as the size check after them shows.
    logger.removeUserField("A");  // exact key only
    logger.removeUserField(nullptr);
    logger.removeUserField("missing");
    EXPECT_EQ(currentIdentity()->userFields.size(), 2u);
    logger.removeUserField("a");
    EXPECT_EQ(currentIdentity()->userFields.count("a"), 0u);
    logger.clearUserFileds();
    EXPECT_TRUE(currentIdentity()->userFields.empty());
}

// Unlike user fields, a reserved name such as logType gets the reserved_ prefix here, an empty
// value is stored, and a later value for a key replaces the earlier one.
TEST_F(Facade, CrashFieldsAreRewrittenAndKeepEmptyValues) {
    EXPECT_TRUE(logger.addCrashField("logType", "mine"));
    EXPECT_TRUE(logger.addCrashField("build", L""));
    EXPECT_TRUE(logger.addCrashField("build", "x"));
    EXPECT_TRUE(logger.addCrashField("empty", ""));
    EXPECT_FALSE(logger.addCrashField("bad key", "x"));
    EXPECT_FALSE(logger.addCrashField(nullptr, L"x"));
    LogRecord fields = GorseLoggerCrashReporter::instance().crashFieldsCopy();
    EXPECT_EQ(fields.at("reserved_logType"), L"mine");
    EXPECT_EQ(fields.count("logType"), 0u);
    EXPECT_EQ(fields.at("build"), L"x");
    EXPECT_EQ(fields.at("empty"), L"");
    EXPECT_EQ(fields.count("bad key"), 0u);
}

int g_callbackCalls = 0;
// Adding the pointed-to int shows both that the callback ran and that it got the data given to
// setCrashCallback.
void countingCallback(void* data) { g_callbackCalls += *static_cast<int*>(data); }

TEST_F(Facade, CrashCallbackReplacesTheEarlierOne) {
    int step = 3;
    logger.setCrashCallback(&countingCallback, &step);
    GorseCrashCallback callback = nullptr;
    void* data = nullptr;
    GorseLoggerCrashReporter::instance().crashCallback(callback, data);
    ASSERT_EQ(callback, &countingCallback);
    callback(data);
    EXPECT_EQ(g_callbackCalls, 3);
    // Passing nulls clears both the function and its data in the reporter.
    logger.setCrashCallback(nullptr, nullptr);
    GorseLoggerCrashReporter::instance().crashCallback(callback, data);
    EXPECT_EQ(callback, nullptr);
    EXPECT_EQ(data, nullptr);
}

// A configuration with no project key and a null configuration fail alike: false, a set last
// error, and one sink line prefixed 20002.
TEST_F(Facade, InitializeRefusesAMissingProjectKey) {
    GorseLoggerConfiguration config;
    struct {
        const char* name;
        GorseLoggerConfiguration* config;
    } cases[] = {{"empty key", &config}, {"null configuration", nullptr}};
    for (const auto& c : cases) {
        g_lines.clear();
        // Cleared first so the check sees the value this initialize call set, not a leftover.
        SetLastError(0);
        EXPECT_FALSE(logger.initialize(c.config)) << c.name;
        EXPECT_EQ(GetLastError(), 87u) << c.name;
        ASSERT_EQ(g_lines.size(), 1u) << c.name;
        EXPECT_EQ(g_lines[0], L"20002 : ProjectKey is null or empty string!!") << c.name;
    }
}

// The code and message go out as one sink line joined by " : ", and the third argument becomes the
// thread's last error.
TEST_F(Facade, ErrorLineAndLastErrorAreReportedTogether) {
    SetLastError(0);
    reportPublicError(kErrorAlreadyInitialized, L"GorseLogger is already initalized!!", ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(GetLastError(), 1247u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], L"20000 : GorseLogger is already initalized!!");
}

TEST_F(Facade, MoveHandsOverTheImplementationAndTheSavedHandlers) {
    logger.setUserId("mover");
    // The pointer is only compared after each move, never called.
    logger.previousPureCallHandler = reinterpret_cast<GorsePureCallHandler>(0x1234);
    GorseLogger moved(std::move(logger));
    EXPECT_STREQ(moved.getUserId(), "mover");
    EXPECT_EQ(moved.previousPureCallHandler, reinterpret_cast<GorsePureCallHandler>(0x1234));
    EXPECT_STREQ(logger.getUserId(), "");  // moved-from: a fresh implementation, not a crash

    GorseLogger target;
    target.setUserId("old");
    target = std::move(moved);
    EXPECT_STREQ(target.getUserId(), "mover");
    EXPECT_EQ(target.previousPureCallHandler, reinterpret_cast<GorsePureCallHandler>(0x1234));
    target = std::move(target);  // self-move keeps everything
    EXPECT_STREQ(target.getUserId(), "mover");
}

TEST(LoggerInstance, SingleInstanceAndNullSlots) {
    // GetInstance returns one object on every call, and its three saved-handler slots start out
    // null here.
    GorseLogger* logger = GorseLogger::GetInstance();
    EXPECT_EQ(logger, GorseLogger::GetInstance());
    EXPECT_EQ(logger->previousExceptionFilter, nullptr);
    EXPECT_EQ(logger->previousPureCallHandler, nullptr);
    EXPECT_EQ(logger->previousInvalidParameterHandler, nullptr);
}

}  // namespace
