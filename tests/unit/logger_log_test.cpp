/*
 * Drives the facade's log calls and checks the records they leave pending in GorseLoggerLogQueue.
 * The checks cover level names, bodies, project and session members, user id and fields, and the
 * reserved_ rewriting of per-call keys. They also cover GDPR's host member, drops decided by
 * LogSettings, and concurrent logging while the identity changes. LogCallTest clears the pending
 * list, the identity's user id and fields, and the project values before and after each test, so
 * one test's records never reach another. Every test uses the process-wide GorseLogger instance.
 */
#include <windows.h>

#include <GorseLogger.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record/log_record.h"
#include "record_test_support.h"
#include "pipeline/log_queue.h"
#include "record/identity.h"
#include "record/record_json.h"

namespace gorse {
namespace logger {
namespace {

using testing::ScopedDefaultSettings;
using testing::ScopedTempRoot;

// Log calls through the facade, read back from the log queue's pending records. No sender thread
// runs in the unit tests, so whatever passed the chain stays pending.
class LogCallTest : public ::testing::Test {
protected:
    void SetUp() override { resetQueue(); }
    void TearDown() override { resetQueue(); }

    static GorseLoggerLogQueue& queue() { return GorseLoggerLogQueue::getInstance(); }
    // The list takePending returns is discarded; project values are emptied in both the queue and
    // the identity, since each keeps its own.
    static void resetQueue() {
        queue().takePending();
        clearIdentityUserFields();
        setIdentityUserId(L"");
        queue().setProject("", "", 2);
        setIdentityProject("", "", 2, "");
    }
    static std::vector<LogRecord> pending() { return queue().takePending(); }
    // On zero records it returns an empty LogRecord, so the count failure is reported and the
    // later field checks fail on values instead of reading an empty vector.
    static LogRecord onlyPending() {
        std::vector<LogRecord> records = pending();
        EXPECT_EQ(1u, records.size());
        return records.empty() ? LogRecord() : records.front();
    }

    ScopedTempRoot temp;
    ScopedDefaultSettings defaults;
    GorseLogger& logger = *GorseLogger::GetInstance();
};

// Each case makes one call and takes its single record. Narrow and wide forms of a level give the
// same name. Levels outside the enum, 7 and -1, give an empty logLevel. A null or empty message
// gives an empty body.
TEST_F(LogCallTest, EveryLogCallQueuesANormalRecord) {
    using Call = std::function<void(GorseLogger&)>;
    const struct {
        const char* name;
        Call call;
        const wchar_t* level;
        const wchar_t* body;
    } cases[] = {
        {"debug narrow", [](GorseLogger& l) { l.debug("d"); }, L"DEBUG", L"d"},
        {"debug wide", [](GorseLogger& l) { l.debug(L"d\u00e9"); }, L"DEBUG", L"d\u00e9"},
        {"info narrow", [](GorseLogger& l) { l.info("i"); }, L"INFO", L"i"},
        {"info wide", [](GorseLogger& l) { l.info(L"\u4e2d"); }, L"INFO", L"\u4e2d"},
        {"warn narrow", [](GorseLogger& l) { l.warn("w"); }, L"WARN", L"w"},
        {"warn wide", [](GorseLogger& l) { l.warn(L"w"); }, L"WARN", L"w"},
        {"error narrow", [](GorseLogger& l) { l.error("e"); }, L"ERROR", L"e"},
        {"error wide", [](GorseLogger& l) { l.error(L"e"); }, L"ERROR", L"e"},
        {"fatal narrow", [](GorseLogger& l) { l.fatal("f"); }, L"FATAL", L"f"},
        {"fatal wide", [](GorseLogger& l) { l.fatal(L"f"); }, L"FATAL", L"f"},
        {"log narrow NONE", [](GorseLogger& l) { l.log(GORSE_LOGGER_LEVEL_NONE, "n"); }, L"NONE", L"n"},
        {"log wide WARN", [](GorseLogger& l) { l.log(GORSE_LOGGER_LEVEL_WARN, L"lw"); }, L"WARN", L"lw"},
        {"level 7", [](GorseLogger& l) { l.log(static_cast<_GORSE_LOGGER_LEVEL>(7), "x"); }, L"", L"x"},
        {"level -1", [](GorseLogger& l) { l.log(static_cast<_GORSE_LOGGER_LEVEL>(-1), L"x"); }, L"", L"x"},
        {"null narrow", [](GorseLogger& l) { l.info(static_cast<const char*>(nullptr), nullptr); }, L"INFO", L""},
        {"null wide", [](GorseLogger& l) { l.log(GORSE_LOGGER_LEVEL_ERROR, static_cast<const wchar_t*>(nullptr)); },
         L"ERROR", L""},
        {"empty", [](GorseLogger& l) { l.debug(""); }, L"DEBUG", L""},
    };
    // The serialized record must carry exactly these eleven members, so with an empty identity no
    // UserID or user field may appear.
    const std::set<std::string> members = {"DeviceID",   "Platform",    "SdkVersion",    "SessionID",
                                           "body",       "logLevel",    "logSource",     "logType",
                                           "logVersion", "projectName", "projectVersion"};
    queue().setProject("project-key", "2.0.0.1", 2);
    setIdentityProject("project-key", "2.0.0.1", 2, "");
    for (const auto& c : cases) {
        c.call(logger);
        LogRecord record = onlyPending();
        EXPECT_EQ(L"NORMAL", record["logType"]) << c.name;
        EXPECT_EQ(c.level, record["logLevel"]) << c.name;
        EXPECT_EQ(c.body, record["body"]) << c.name;
        EXPECT_EQ(L"project-key", record["projectName"]) << c.name;
        EXPECT_EQ(L"2.0.0.1", record["projectVersion"]) << c.name;
        EXPECT_EQ(std::wstring(sessionId().begin(), sessionId().end()), record["SessionID"]) << c.name;

        Json::Value json;
        ASSERT_TRUE(Json::Reader().parse(recordToJson(record), json)) << c.name;
        std::vector<std::string> names = json.getMemberNames();
        EXPECT_EQ(members, std::set<std::string>(names.begin(), names.end())) << c.name;
    }
}

// Global fields come from addUserField and per-call fields from the GorseLoggerUserFields given to
// warn. A key in both takes the per-call value, and host and LOGLEVEL come out as reserved_host
// and reserved_LOGLEVEL. A spaced key put in through getMap arrives as my_key. The record is built
// during the call, so changing the map after warn returns does not reach it.
TEST_F(LogCallTest, PerCallFieldsAreRewrittenAndBeatGlobalFields) {
    ASSERT_TRUE(logger.addUserField("team", "global team"));
    ASSERT_TRUE(logger.addUserField("build", L"global build"));
    GorseLoggerUserFields fields;
    ASSERT_TRUE(fields.insert("team", L"per-call team"));
    ASSERT_TRUE(fields.insert("host", "per-call host"));
    ASSERT_TRUE(fields.insert("LOGLEVEL", "per-call level"));
    fields.getMap()["my key"] = L"spaced";  // direct map access skips the key rule

    logger.warn("message", &fields);
    fields.getMap()["team"] = L"changed after the call";
    LogRecord record = onlyPending();
    EXPECT_EQ(L"per-call team", record["team"]);
    EXPECT_EQ(L"global build", record["build"]);
    EXPECT_EQ(L"per-call host", record["reserved_host"]);
    EXPECT_EQ(L"per-call level", record["reserved_LOGLEVEL"]);
    EXPECT_EQ(L"WARN", record["logLevel"]);
    EXPECT_EQ(L"spaced", record["my_key"]);
    EXPECT_EQ(0u, record.count("host"));  // GDPR is off

    // An empty per-call set leaves team at its global value.
    GorseLoggerUserFields empty;
    logger.info(L"no per-call fields", &empty);
    record = onlyPending();
    EXPECT_EQ(L"global team", record["team"]);
}

// Only the latest setUserId counts, whichever form it took; an empty id leaves UserID out of the
// record rather than storing an empty member.
TEST_F(LogCallTest, UserIdComesFromTheLastSetUserIdOfEitherKind) {
    logger.info("no user");
    EXPECT_EQ(0u, onlyPending().count("UserID"));

    logger.setUserId("a");
    logger.info("x");
    EXPECT_EQ(L"a", onlyPending()["UserID"]);

    logger.setUserId(L"b");
    logger.info("x");
    EXPECT_EQ(L"b", onlyPending()["UserID"]);

    logger.setUserId("");
    logger.info("x");
    EXPECT_EQ(0u, onlyPending().count("UserID"));
}

// With applyGDPR published, the record gains host set to the loopback address.
TEST_F(LogCallTest, GdprAddsTheLoopbackHost) {
    LogSettings settings;
    settings.applyGDPR = true;
    LogSettings::publish(settings);
    logger.error("x");
    EXPECT_EQ(L"127.0.0.1", onlyPending()["host"]);
}

// Narrow bytes that may not convert cleanly, and a cut two-byte sequence, must each still give one
// INFO record with a body; the body's text is not checked.
TEST_F(LogCallTest, TextOutsideTheCodePageStillQueuesARecord) {
    logger.info("\x81\xff\xfe");
    logger.info(std::string("\xe3\x81", 2).c_str());
    std::vector<LogRecord> records = pending();
    ASSERT_EQ(2u, records.size());
    for (const LogRecord& record : records) {
        EXPECT_EQ(1u, record.count("body"));
        EXPECT_EQ(L"INFO", record.at("logLevel"));
    }
}

// With the level filter on and logLevel 3, debug, info and warn are dropped while error and fatal
// pass in call order. Dropped records never enter the pending list.
TEST_F(LogCallTest, DroppedRecordsNeverReachThePendingList) {
    LogSettings settings;
    settings.logLevelFilterEnable = true;
    settings.logLevel = 3;
    LogSettings::publish(settings);
    logger.debug("d");
    logger.info(L"i");
    logger.warn("w");
    logger.error(L"e");
    logger.fatal("f");
    std::vector<LogRecord> records = pending();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(L"e", records[0]["body"]);
    EXPECT_EQ(L"f", records[1]["body"]);

    // A fresh LogSettings turns the level filter off, so only logEnable decides whether fatal
    // passes.
    settings = LogSettings();
    settings.logEnable = false;
    LogSettings::publish(settings);
    logger.fatal("f");
    EXPECT_TRUE(pending().empty());
}

// Eight threads log ten thousand records each while a changer thread keeps rewriting the user id
// and global fields until all loggers finish. The checks are that each record arrives exactly once
// with an intact body, that any UserID or generation value is complete, and that the level matches
// the call form.
TEST_F(LogCallTest, ManyThreadsLogWhileUserFieldsChange) {
    constexpr int kThreads = 8, kPerThread = 10000;
    std::atomic<int> running{kThreads};
    // All threads spin on go so that logging and changes start together and overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            GorseLoggerUserFields fields;
            fields.insert("thread", std::to_string(t).c_str());
            for (int i = 0; i < kPerThread; ++i) {
                std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Even i uses narrow info with the per-thread field, odd i uses wide log without
                // fields, so the thread member later tells which call made a record.
                if (i % 2 == 0) {
                    logger.info(body.c_str(), &fields);
                } else {
                    logger.log(GORSE_LOGGER_LEVEL_WARN, std::wstring(body.begin(), body.end()).c_str());
                }
            }
            --running;
        });
    }
    std::thread changer([&] {
        while (!go.load()) std::this_thread::yield();
        // Every third round removes a key the round did not add, every fiftieth clears all user
        // fields, and every eleventh empties the user id, so records meet each of these states.
        for (int k = 0; running.load() > 0; ++k) {
            std::string generation = "gen-" + std::to_string(k);
            logger.setUserId(("user-" + std::to_string(k)).c_str());
            logger.addUserField("generation", generation.c_str());
            logger.addUserField(("key" + std::to_string(k % 7)).c_str(), L"value");
            if (k % 3 == 0) logger.removeUserField(("key" + std::to_string((k + 1) % 7)).c_str());
            if (k % 50 == 0) logger.clearUserFileds();
            if (k % 11 == 0) logger.setUserId(L"");
        }
    });
    go = true;
    for (auto& thread : threads) thread.join();
    changer.join();

    std::vector<LogRecord> records = pending();
    ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), records.size());
    std::set<std::wstring> bodies;
    for (const LogRecord& record : records) {
        const std::wstring& body = record.at("body");
        ASSERT_TRUE(bodies.insert(body).second) << "queued twice";
        auto user = record.find("UserID");
        if (user != record.end()) {
            // A torn value fails here: the id must start with user- and hold only digits after
            // those five characters.
            ASSERT_EQ(0u, user->second.rfind(L"user-", 0));
            ASSERT_EQ(std::wstring::npos, user->second.find_first_not_of(L"0123456789", 5));
        }
        auto generation = record.find("generation");
        if (generation != record.end()) {
            ASSERT_EQ(0u, generation->second.rfind(L"gen-", 0));
            ASSERT_EQ(std::wstring::npos, generation->second.find_first_not_of(L"0123456789", 4));
        }
        bool narrow = record.count("thread") == 1;
        ASSERT_EQ(narrow ? L"INFO" : L"WARN", record.at("logLevel"));
    }
    // Each expected body is erased from the set; one not found is missing, and whatever stays in
    // the set was never logged by any thread.
    std::vector<std::string> missing;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
            if (bodies.erase(std::wstring(body.begin(), body.end())) == 0) missing.push_back(body);
        }
    }
    // What arrived instead of the missing ones tells how a body was damaged.
    std::string unexpected;
    for (const std::wstring& body : bodies) {
        // Non-printable or non-ASCII units become ? so the failure text stays readable.
        for (wchar_t c : body) unexpected += c < 0x80 && c >= 0x20 ? static_cast<char>(c) : '?';
        unexpected += " (" + std::to_string(body.size()) + " units)\n";
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, the first: " << missing.front();
    EXPECT_TRUE(bodies.empty()) << "bodies nobody logged:\n" << unexpected;
}

}  // namespace
}  // namespace logger
}  // namespace gorse
