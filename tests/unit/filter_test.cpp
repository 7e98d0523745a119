/*
 * Checks the filter chain that decides whether a log record is dropped. createFilters fills a
 * registry keyed by filter name, and runFilterChain runs the entries in name order, returning true
 * on a drop. The rules come from the LogSettings last published, which is shared process-wide. The
 * duplicate filter remembers a hash of each record's type, level and body, with the time it was
 * first seen. Within expiredTime seconds, a repeat of that hash is dropped. The list holds at most
 * 2048 entries and drops its oldest entry when full.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record/log_record.h"
#include "pipeline/duplicate_filter.h"
#include "record/log_settings.h"
#include "pipeline/logger_filter.h"
#include "pipeline/rule_filters.h"
#include "record_test_support.h"

namespace gorse {
namespace logger {
namespace {

using testing::ScopedDefaultSettings;

// buildLogRecordW fills the type, level and wide-text body the same way the real logging calls do.
LogRecord makeRecord(const std::string& type, int level, const std::wstring& body) {
    LogRecord record;
    buildLogRecordW(record, type, level, body);
    return record;
}

LogRecord normal(int level, const std::wstring& body = L"body") { return makeRecord("NORMAL", level, body); }
// Session records use level 5 and crash records level 4. The rule table relies on these values.
LogRecord sessionLog() { return makeRecord("SESSION", 5, L"SESSION"); }
LogRecord crashLog() { return makeRecord("CRASH", 4, L"crash"); }

// A clock the test moves by hand, in whole seconds like the real one.
struct FakeClock {
    // The counter sits behind a shared_ptr, so every copy of the clock function, including the one
    // the filter holds, sees advanceSeconds.
    std::shared_ptr<std::atomic<int64_t>> nowMs = std::make_shared<std::atomic<int64_t>>(1700000000000LL);
    // The lambda captures the shared pointer rather than this struct, so it keeps working after
    // the fixture member is copied.
    GorseLoggerDuplicateFilter::Clock function() const {
        auto now = nowMs;
        return [now] { return now->load(); };
    }
    void advanceSeconds(int64_t seconds) { *nowMs += seconds * 1000; }
};

class FilterChainTest : public ::testing::Test {
protected:
    // A chain like the queue's, with the duplicate filter on a clock the test controls.
    void SetUp() override {
        // createFilters builds the chain first; its duplicate filter is then swapped for one on
        // the fake clock. The registry owns it, and the raw pointer is kept only to read
        // entryCount.
        createFilters(registry);
        auto duplicate = std::make_unique<GorseLoggerDuplicateFilter>(clock.function());
        duplicateFilter = duplicate.get();
        registry["LOG_DUPLICATE_FILTER"] = std::move(duplicate);
    }
    // Each publish starts from a default-constructed LogSettings, so nothing from an earlier case
    // carries over.
    static void publish(const std::function<void(LogSettings&)>& change) {
        LogSettings settings;
        change(settings);
        LogSettings::publish(settings);
    }
    // True means some filter in the chain dropped the record.
    bool dropped(const LogRecord& record) { return runFilterChain(registry, record); }

    ScopedDefaultSettings defaults;
    FakeClock clock;
    FilterRegistry registry;
    GorseLoggerDuplicateFilter* duplicateFilter = nullptr;
};

// The registry iterates in key order, which is the order the chain runs in. Only the duplicate
// entry's type is not checked, because SetUp replaced it.
TEST_F(FilterChainTest, SixFiltersRunInNameOrder) {
    std::vector<std::string> names;
    for (const auto& entry : registry) names.push_back(entry.first);
    EXPECT_EQ((std::vector<std::string>{"CRASH_LOG_FILTER", "LOG_DUPLICATE_FILTER", "LOG_LEVEL_FILTER",
                                        "LOG_TYPE_FILTER", "NORMAL_LOG_FILTER", "SESSION_LOG_FILTER"}),
              names);
    EXPECT_NE(nullptr, dynamic_cast<GorseLoggerCrashFilter*>(registry["CRASH_LOG_FILTER"].get()));
    EXPECT_NE(nullptr, dynamic_cast<GorseLoggerLogLevelFilter*>(registry["LOG_LEVEL_FILTER"].get()));
    EXPECT_NE(nullptr, dynamic_cast<GorseLoggerLogTypeFilter*>(registry["LOG_TYPE_FILTER"].get()));
    EXPECT_NE(nullptr, dynamic_cast<GorseLoggerNormalFilter*>(registry["NORMAL_LOG_FILTER"].get()));
    EXPECT_NE(nullptr, dynamic_cast<GorseLoggerSessionFilter*>(registry["SESSION_LOG_FILTER"].get()));

    // Filling again keeps the entries that are there.
    IGorseLoggerFilter* before = registry["LOG_DUPLICATE_FILTER"].get();
    // Refilling leaves existing keys alone, so the fake-clock duplicate filter survives a second
    // createFilters.
    createFilters(registry);
    EXPECT_EQ(6u, registry.size());
    EXPECT_EQ(before, registry["LOG_DUPLICATE_FILTER"].get());

    destroyFilters(registry);
    EXPECT_TRUE(registry.empty());
}

struct RuleCase {
    const char* name;
    std::function<void(LogSettings&)> settings;
    // Expected drop for DEBUG, INFO, WARN, ERROR, FATAL normal logs, a session log, a crash log,
    // and a normal log whose level is not a real one.
    bool debug, info, warn, error, fatal, session, crash, noLevel;
};

// Turning logEnable off drops normal records, including the one with level 17, but leaves session
// and crash records. The crash and session switches each affect only their own type.
TEST_F(FilterChainTest, SettingsDecideWhatIsDropped) {
    const RuleCase cases[] = {
        {"defaults", [](LogSettings&) {}, false, false, false, false, false, false, false, false},
        {"logEnable off", [](LogSettings& s) { s.logEnable = false; }, true, true, true, true, true, false, false,
         true},
        {"sessionEnable off", [](LogSettings& s) { s.sessionEnable = false; }, false, false, false, false, false, true,
         false, false},
        {"crashEnable off", [](LogSettings& s) { s.crashEnable = false; }, false, false, false, false, false, false,
         true, false},
        {"level ERROR",
         [](LogSettings& s) {
             s.logLevelFilterEnable = true;
             s.logLevel = levelFromName("ERROR");
         },
         true, true, true, false, false, false, false, false},
        {"level threshold not a level name",
         [](LogSettings& s) {
             // The threshold from an unknown name drops every real level up to FATAL and the
             // level-4 crash log. It keeps the level-5 session log and the level-17 record.
             s.logLevelFilterEnable = true;
             s.logLevel = levelFromName("VERBOSE");
         },
         true, true, true, true, true, false, true, false},
        {"level ERROR but filter off", [](LogSettings& s) { s.logLevel = 3; }, false, false, false, false, false, false,
         false, false},
        {"type list NORMAL",
         [](LogSettings& s) {
             // The type list names the types to drop. The match is case-sensitive, so "normal"
             // drops nothing, and an empty list drops nothing.
             s.logTypeFilterEnable = true;
             s.logTypes = {"NORMAL"};
         },
         true, true, true, true, true, false, false, true},
        {"type list normal (lower case)",
         [](LogSettings& s) {
             s.logTypeFilterEnable = true;
             s.logTypes = {"normal"};
         },
         false, false, false, false, false, false, false, false},
        {"type list SESSION and CRASH",
         [](LogSettings& s) {
             s.logTypeFilterEnable = true;
             s.logTypes = {"SESSION", "CRASH"};
         },
         false, false, false, false, false, true, true, false},
        {"type filter on, empty list", [](LogSettings& s) { s.logTypeFilterEnable = true; }, false, false, false, false,
         false, false, false, false},
        {"type list NORMAL but filter off", [](LogSettings& s) { s.logTypes = {"NORMAL"}; }, false, false, false, false,
         false, false, false, false},
    };
    // Each case is published and then judged against the same eight records.
    for (const RuleCase& c : cases) {
        publish(c.settings);
        EXPECT_EQ(c.debug, dropped(normal(0))) << c.name << ": DEBUG";
        EXPECT_EQ(c.info, dropped(normal(1))) << c.name << ": INFO";
        EXPECT_EQ(c.warn, dropped(normal(2))) << c.name << ": WARN";
        EXPECT_EQ(c.error, dropped(normal(3))) << c.name << ": ERROR";
        EXPECT_EQ(c.fatal, dropped(normal(4))) << c.name << ": FATAL";
        EXPECT_EQ(c.session, dropped(sessionLog())) << c.name << ": SESSION";
        EXPECT_EQ(c.crash, dropped(crashLog())) << c.name << ": CRASH";
        // Level 17 is not a real level; elsewhere such a level counts as 5 in the hash.
        EXPECT_EQ(c.noLevel, dropped(normal(17))) << c.name << ": no level";
    }
    EXPECT_EQ(0u, duplicateFilter->entryCount());  // off by default: the list is never touched
}

// After the second publish the record passes even with logEnable off, so a record with no type is
// not treated as NORMAL; the first drop can only come from the "" entry in the type list.
TEST_F(FilterChainTest, RecordWithoutTypeCountsAsEmptyType) {
    publish([](LogSettings& s) {
        s.logEnable = false;
        s.logTypeFilterEnable = true;
        s.logTypes = {""};
    });
    LogRecord noType = normal(1);
    noType.erase("logType");
    EXPECT_TRUE(dropped(noType));  // by the type filter, through the empty entry
    publish([](LogSettings& s) { s.logEnable = false; });
    EXPECT_FALSE(dropped(noType));
}

// With a 2-second window, nine of ten repeats in the same second are dropped.
TEST_F(FilterChainTest, DuplicatesWithinTheWindowAreDroppedUntilItPasses) {
    publish([](LogSettings& s) {
        s.logDuplicateFilterEnable = true;
        s.expiredTime = 2;
    });
    int passed = 0;
    for (int i = 0; i < 10; ++i) passed += dropped(normal(1, L"same")) ? 0 : 1;
    EXPECT_EQ(1, passed);

    // The window counts from the first occurrence; an entry exactly at the limit still counts.
    clock.advanceSeconds(1);
    EXPECT_TRUE(dropped(normal(1, L"same")));
    clock.advanceSeconds(1);
    EXPECT_TRUE(dropped(normal(1, L"same")));
    clock.advanceSeconds(1);
    EXPECT_FALSE(dropped(normal(1, L"same")));
    EXPECT_TRUE(dropped(normal(1, L"same")));
}

// Extra fields such as team, UserID and projectName are not part of the identity; a change of
// level, body or type makes a new entry.
TEST_F(FilterChainTest, DuplicatesAreJudgedByTypeLevelAndBodyOnly) {
    publish([](LogSettings& s) { s.logDuplicateFilterEnable = true; });
    LogRecord first = normal(3, L"disk full");
    first["team"] = L"a";
    first["UserID"] = L"one";
    LogRecord sameButFields = normal(3, L"disk full");
    sameButFields["team"] = L"b";
    sameButFields["projectName"] = L"other";
    EXPECT_FALSE(dropped(first));
    EXPECT_TRUE(dropped(sameButFields));
    EXPECT_FALSE(dropped(normal(2, L"disk full")));
    EXPECT_FALSE(dropped(normal(3, L"disk full!")));
    EXPECT_FALSE(dropped(makeRecord("SESSION", 3, L"disk full")));
    // Same length, another script: must not collapse into the same text.
    EXPECT_FALSE(dropped(normal(1, L"\u4e2d\u6587")));
    EXPECT_FALSE(dropped(normal(1, L"\u65e5\u672c")));
}

// A hit does not move an entry forward: "distinct 0" is dropped yet is still the oldest entry, so
// it is the first one evicted.
TEST_F(FilterChainTest, OldestEntryIsEvictedAfter2048) {
    publish([](LogSettings& s) { s.logDuplicateFilterEnable = true; });
    for (int i = 0; i < 2048; ++i) ASSERT_FALSE(dropped(normal(1, L"distinct " + std::to_wstring(i)))) << i;
    EXPECT_EQ(2048u, duplicateFilter->entryCount());
    EXPECT_TRUE(dropped(normal(1, L"distinct 0")));

    EXPECT_FALSE(dropped(normal(1, L"distinct 2048")));  // evicts "distinct 0"
    EXPECT_EQ(2048u, duplicateFilter->entryCount());
    // Re-added as new, it takes the place of "distinct 1", which in turn passes and evicts
    // "distinct 2". "distinct 3" is still held and so is dropped.
    EXPECT_FALSE(dropped(normal(1, L"distinct 0")));  // passes again, evicts "distinct 1"
    EXPECT_FALSE(dropped(normal(1, L"distinct 1")));  // evicts "distinct 2"
    EXPECT_TRUE(dropped(normal(1, L"distinct 3")));
    EXPECT_EQ(2048u, duplicateFilter->entryCount());
}

// A 5-second window; the first 100 entries are 3 s older than the next 50.
TEST_F(FilterChainTest, AgedEntriesLeaveTheList) {
    publish([](LogSettings& s) {
        s.logDuplicateFilterEnable = true;
        s.expiredTime = 5;
    });
    for (int i = 0; i < 100; ++i) dropped(normal(1, L"old " + std::to_wstring(i)));
    clock.advanceSeconds(3);
    for (int i = 0; i < 50; ++i) dropped(normal(1, L"new " + std::to_wstring(i)));
    EXPECT_EQ(150u, duplicateFilter->entryCount());
    clock.advanceSeconds(3);  // the first hundred are 6 s old now
    EXPECT_FALSE(dropped(normal(1, L"old 0")));
    // One call purged all 100 expired entries, not just the one it matched: 50 new entries plus
    // the re-added "old 0" make 51.
    EXPECT_EQ(51u, duplicateFilter->entryCount());
    EXPECT_TRUE(dropped(normal(1, L"new 0")));
}

// LOG_DUPLICATE_FILTER sorts before LOG_LEVEL_FILTER, so a record is entered in the list before
// the level filter drops it.
TEST_F(FilterChainTest, RecordDroppedByLevelStillTakesADuplicateSlot) {
    publish([](LogSettings& s) {
        s.logDuplicateFilterEnable = true;
        s.logLevelFilterEnable = true;
        s.logLevel = 3;
    });
    EXPECT_TRUE(dropped(normal(0, L"noisy")));  // by the level filter
    EXPECT_EQ(1u, duplicateFilter->entryCount());
    publish([](LogSettings& s) { s.logDuplicateFilterEnable = true; });
    EXPECT_TRUE(dropped(normal(0, L"noisy")));  // now by the duplicate filter
    clock.advanceSeconds(3);
    // Three seconds on, with expiredTime left at its default, the entry no longer blocks the
    // record.
    EXPECT_FALSE(dropped(normal(0, L"noisy")));
}

// CRASH_LOG_FILTER sorts first and the chain stops at the first drop, so the duplicate list stays
// empty.
TEST_F(FilterChainTest, CrashFilterRunsBeforeTheDuplicateFilter) {
    publish([](LogSettings& s) {
        s.logDuplicateFilterEnable = true;
        s.crashEnable = false;
    });
    EXPECT_TRUE(dropped(crashLog()));
    EXPECT_EQ(0u, duplicateFilter->entryCount());
}

// The largest, smallest and zero windows are each tried with a fresh body, a second apart. Zero
// still drops a repeat within the same second; the negative window never drops.
TEST_F(FilterChainTest, ExtremeWindowsNeitherOverflowNorCrash) {
    for (int64_t seconds : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{0}}) {
        publish([seconds](LogSettings& s) {
            s.logDuplicateFilterEnable = true;
            s.expiredTime = seconds;
        });
        std::wstring body = L"window " + std::to_wstring(seconds);
        EXPECT_FALSE(dropped(normal(1, body))) << seconds;
        // Within the same second a repeat is inside any window that is not negative.
        EXPECT_EQ(seconds >= 0, dropped(normal(1, body))) << seconds;
        clock.advanceSeconds(1);
    }
}

// Four threads share one filter. Each distinct record must pass exactly once whatever the
// interleaving: 4 × 500 own records plus 10 shared ones make 2010 passes and 2010 entries, below
// the 2048 cap.
TEST(DuplicateFilter, ConcurrentCallersKeepTheListConsistent) {
    ScopedDefaultSettings defaults;
    LogSettings settings;
    settings.logDuplicateFilterEnable = true;
    LogSettings::publish(settings);
    FakeClock clock;
    GorseLoggerDuplicateFilter filter(clock.function());

    // Records are built up front so the threads spend their time inside the filter.
    constexpr int kThreads = 4, kPerThread = 500, kRounds = 4;
    std::vector<std::vector<LogRecord>> records(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            records[t].push_back(normal(1, L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i)));
        }
    }
    std::vector<LogRecord> shared;
    for (int i = 0; i < 10; ++i) shared.push_back(normal(2, L"shared " + std::to_wstring(i)));

    std::atomic<int> passed{0};
    // Threads spin on go so they all enter the filter together instead of one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Every thread sends its own records several times and the shared ones as well.
            for (int round = 0; round < kRounds; ++round) {
                for (const LogRecord& record : records[t]) {
                    if (!filter.isFiltered(record)) ++passed;
                }
                for (const LogRecord& record : shared) {
                    if (!filter.isFiltered(record)) ++passed;
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(kThreads * kPerThread + 10, passed.load());
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread + 10), filter.entryCount());

    // Only new records now: every call evicts the oldest entry and appends one, on all threads.
    constexpr int kFresh = 3000;
    for (int t = 0; t < kThreads; ++t) {
        records[t].clear();
        for (int i = 0; i < kFresh; ++i) {
            records[t].push_back(normal(3, L"fresh t" + std::to_wstring(t) + L"-" + std::to_wstring(i)));
        }
    }
    passed = 0;
    go = false;
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (const LogRecord& record : records[t]) {
                if (!filter.isFiltered(record)) ++passed;
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(kThreads * kFresh, passed.load());
    EXPECT_EQ(static_cast<size_t>(GorseLoggerDuplicateFilter::maxEntries), filter.entryCount());
}

// Reference FNV-1a 64 values for "", "a" and "foobar". A record's hash is taken over its type, the
// level as a digit, and the UTF-8 body, joined with no separator. A missing type or body adds
// nothing, so an empty record hashes as "5".
TEST(RecordHash, Fnv1a64OfTypeLevelAndBody) {
    EXPECT_EQ(0xcbf29ce484222325ULL, fnv1a64(""));
    EXPECT_EQ(0xaf63dc4c8601ec8cULL, fnv1a64("a"));
    EXPECT_EQ(0x85944171f73967e8ULL, fnv1a64("foobar"));

    EXPECT_EQ(fnv1a64("NORMAL3disk full"), recordHash(normal(3, L"disk full")));
    EXPECT_EQ(fnv1a64("SESSION5SESSION"), recordHash(sessionLog()));
    EXPECT_EQ(fnv1a64("NORMAL5"), recordHash(normal(99, L"")));  // no real level counts as 5
    EXPECT_EQ(fnv1a64("5"), recordHash(LogRecord()));
    EXPECT_EQ(fnv1a64("NORMAL1caf\xc3\xa9"), recordHash(normal(1, L"caf\u00e9")));
}

// Under default settings the filter is off: every repeat passes and nothing is stored.
TEST(DuplicateFilter, OffLeavesTheListAlone) {
    ScopedDefaultSettings defaults;
    FakeClock clock;
    GorseLoggerDuplicateFilter filter(clock.function());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(filter.isFiltered(normal(1, L"same")));
    EXPECT_EQ(0u, filter.entryCount());
}

}  // namespace
}  // namespace logger
}  // namespace gorse
