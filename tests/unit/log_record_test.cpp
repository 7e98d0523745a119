/*
 * Unit tests for the record layer: mapping log levels between numbers and names, the builders that
 * write a record's five base fields, addCommonFields adding project, session and device members
 * per log type, the rewriting of user-field keys so they never replace library members, the
 * process-wide session id, and JSON serialization. Most tests build a record with a builder, layer
 * common fields on top, and compare against a whole expected map or key set. Tests that call
 * addCommonFields hold a ScopedTempRoot for their whole run. The session id test needs to be the
 * first call in its process.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record/field_keys.h"
#include "record/identity.h"
#include "record/log_record.h"
#include "record/record_json.h"
#include "record_test_support.h"
#include "pipeline/log_queue.h"

namespace gorse {
namespace logger {
namespace {

using testing::isUuidText;
using testing::ScopedDefaultSettings;
using testing::ScopedTempRoot;

// Collects only the keys, so set comparisons ignore values such as generated ids that differ on
// each run.
std::set<std::string> keysOf(const LogRecord& record) {
    std::set<std::string> keys;
    for (const auto& entry : record) keys.insert(entry.first);
    return keys;
}

// Only the project key and version are set; later tests compare projectName and projectVersion
// against these exact strings.
Identity projectIdentity() {
    Identity identity;
    identity.projectKey = "project-key";
    identity.projectVersion = "1.2.3.4";
    return identity;
}

// Numbers 0 to 5 map to six names, and any other number, negative or above 5, gives an empty name.
// Name lookup is exact and case-sensitive, so lowercase, mixed case, a trailing space, an empty
// name and an unknown name all fall back to 5.
TEST(LevelNames, NumbersAndNamesBothWays) {
    const struct {
        int level;
        const char* name;
    } cases[] = {{-1, ""},     {0, "DEBUG"}, {1, "INFO"}, {2, "WARN"}, {3, "ERROR"},
                 {4, "FATAL"}, {5, "NONE"},  {6, ""},     {1000, ""}};
    // Streaming the level names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(c.name, levelName(c.level)) << c.level;

    const struct {
        const char* name;
        int level;
    } names[] = {{"DEBUG", 0}, {"INFO", 1},  {"WARN", 2},  {"ERROR", 3},  {"FATAL", 4}, {"NONE", 5},
                 {"", 5},      {"error", 5}, {"Error", 5}, {"ERROR ", 5}, {"TRACE", 5}};
    for (const auto& c : names) EXPECT_EQ(c.level, levelFromName(c.name)) << c.name;

    LogRecord record;
    // A record with no logLevel member counts as level 5, the same as NONE.
    EXPECT_EQ(5, levelOf(record));
    record["logLevel"] = L"WARN";
    EXPECT_EQ(2, levelOf(record));
}

// The narrow, wide and usage builders each produce exactly five members. The usage builder fixes
// the level to INFO and the source to "real", and prefixes the body with "[Windows] ".
TEST(RecordBuilders, WriteTheFiveBaseFields) {
    LogRecord narrow, wide, usage, outOfRange;
    buildLogRecord(narrow, "NORMAL", 3, "disk full");
    buildLogRecordW(wide, "SESSION", 5, L"\u4e2d\u6587 body");
    buildUsageLogRecord(usage, "sdk-audit", "usage");
    buildLogRecord(outOfRange, "NORMAL", 42, "");

    EXPECT_EQ((LogRecord{{"logType", L"NORMAL"},
                         {"logSource", L"gorse-logger"},
                         {"logLevel", L"ERROR"},
                         {"body", L"disk full"},
                         {"logVersion", L"v2"}}),
              narrow);
    EXPECT_EQ((LogRecord{{"logType", L"SESSION"},
                         {"logSource", L"gorse-logger"},
                         {"logLevel", L"NONE"},
                         {"body", L"\u4e2d\u6587 body"},
                         {"logVersion", L"v2"}}),
              wide);
    EXPECT_EQ((LogRecord{{"logType", L"sdk-audit"},
                         {"logSource", L"real"},
                         {"logLevel", L"INFO"},
                         {"body", L"[Windows] usage"},
                         {"logVersion", L"v2"}}),
              usage);
    // at() throws on a missing key, so these lines also show that the keys exist with empty
    // values. Level 42 has no name, and the empty name then reads back as level 5 through levelOf.
    EXPECT_EQ(L"", outOfRange.at("logLevel"));
    EXPECT_EQ(L"", outOfRange.at("body"));
    EXPECT_EQ(5, levelOf(outOfRange));
}

// Bodies that do not convert cleanly from the narrow code page must still leave a complete
// five-member record at the requested level.
TEST(RecordBuilders, BytesOutsideTheCodePageStillGiveARecord) {
    // Lead bytes without their trail byte and bytes that no code page maps cleanly.
    const std::string bodies[] = {"\x81", "\xff\xfe\xfd", "ok \x82\x00 cut", std::string("\xe3\x81", 2)};
    for (const std::string& body : bodies) {
        LogRecord record;
        buildLogRecord(record, "NORMAL", 1, body);
        // The member count and level do not depend on how the body converted.
        EXPECT_EQ(5u, record.size());
        EXPECT_EQ(1u, record.count("body"));
        EXPECT_EQ(L"INFO", record.at("logLevel"));
    }
}

// SESSION and CRASH records get CountryCode and DeviceModel on top of the common set. The type
// match is exact, so "session" and "sdk-audit" get only the common set.
TEST(CommonFields, ExactMemberSetPerLogType) {
    ScopedTempRoot temp;
    const std::set<std::string> normal = {"DeviceID",   "Platform",    "SdkVersion",    "SessionID",
                                          "body",       "logLevel",    "logSource",     "logType",
                                          "logVersion", "projectName", "projectVersion"};
    std::set<std::string> sessionOrCrash = normal;
    sessionOrCrash.insert({"CountryCode", "DeviceModel"});

    const struct {
        const char* logType;
        std::set<std::string> members;
    } cases[] = {{"NORMAL", normal},
                 {"SESSION", sessionOrCrash},
                 {"CRASH", sessionOrCrash},
                 {"session", normal},  // only the exact type names count
                 {"sdk-audit", normal}};
    for (const auto& c : cases) {
        LogRecord record;
        buildLogRecord(record, c.logType, 1, "body");
        // With the second argument false, no host member appears, as the expected sets show.
        addCommonFields(projectIdentity(), false, c.logType, record);
        EXPECT_EQ(c.members, keysOf(record)) << c.logType;
        EXPECT_EQ(L"project-key", record["projectName"]);
        EXPECT_EQ(L"1.2.3.4", record["projectVersion"]);
        // SdkVersion is the library's own fixed value, not taken from the identity.
        EXPECT_EQ(L"1.0.0.5", record["SdkVersion"]);
        // Copying each wide char into a char is enough here because UUID text is plain ASCII.
        EXPECT_TRUE(isUuidText(std::string(record["SessionID"].begin(), record["SessionID"].end())));
        EXPECT_TRUE(isUuidText(std::string(record["DeviceID"].begin(), record["DeviceID"].end())));
        if (c.members.count("DeviceModel")) {
            EXPECT_EQ(L"Windows(PC)", record["DeviceModel"]);
            std::string country(record["CountryCode"].begin(), record["CountryCode"].end());
            // The country depends on the machine running the test, so only its form is checked:
            // UNKNOWN or a two-letter code.
            EXPECT_TRUE(country == "UNKNOWN" || country.size() == 2) << country;
        }
    }
}

// UserID appears only once identity.userId is set, and host appears in the call made with true.
// The non-ASCII user id comes back unchanged as wide text.
TEST(CommonFields, UserIdAndGdprHostOnlyWhenSet) {
    ScopedTempRoot temp;
    Identity identity = projectIdentity();
    LogRecord plain;
    addCommonFields(identity, false, "NORMAL", plain);
    EXPECT_EQ(0u, plain.count("UserID"));
    EXPECT_EQ(0u, plain.count("host"));

    identity.userId = L"user-\u00e9";
    LogRecord withUser;
    addCommonFields(identity, true, "NORMAL", withUser);
    EXPECT_EQ(L"user-\u00e9", withUser["UserID"]);
    EXPECT_EQ(L"127.0.0.1", withUser["host"]);
}

// User fields collide with every reserved key in three letter cases. The reference record is the
// same build without user fields, with the UserID that the user's identity adds. Every library
// member in the record must match the reference exactly.
TEST(CommonFields, UserFieldsNeverReplaceLibraryFields) {
    ScopedTempRoot temp;
    Identity identity = projectIdentity();
    identity.userId = L"real-user";
    // Every reserved key, as written and in both letter cases, as a global user field.
    for (const char* reserved : ReservedFieldKeys) {
        std::string key = reserved, upper = key, lower = key;
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        identity.userFields[key] = L"user value";
        identity.userFields[upper] = L"user value";
        identity.userFields[lower] = L"user value";
    }
    identity.userFields["my key"] = L"spaced";
    identity.userFields["User ID"] = L"not reserved";

    LogRecord reference;
    buildLogRecord(reference, "SESSION", 5, "SESSION");
    addCommonFields(projectIdentity(), true, "SESSION", reference);
    // Added by hand because projectIdentity() has no userId, while the identity under test has
    // one.
    reference["UserID"] = L"real-user";

    LogRecord record;
    buildLogRecord(record, "SESSION", 5, "SESSION");
    addCommonFields(identity, true, "SESSION", record);

    for (const auto& entry : reference) {
        EXPECT_EQ(entry.second, record[entry.first]) << entry.first << " was replaced by a user field";
    }
    for (const auto& field : identity.userFields) {
        // Each user field must land under its rewritten key. For example, "logLevel" becomes
        // "reserved_logLevel", and "SESSIONID" becomes "reserved_SESSIONID", so the reserved check
        // ignores case but keeps the user's casing. Spaces become underscores, as in "my key" to
        // "my_key". "User ID" is not reserved, so it only gets the underscore.
        std::string expected = toUserFieldKey(field.first);
        EXPECT_EQ(field.second, record[expected]) << field.first;
    }
    EXPECT_EQ(L"user value", record["reserved_logLevel"]);
    EXPECT_EQ(L"user value", record["reserved_SESSIONID"]);
    EXPECT_EQ(L"user value", record["reserved_sessionid"]);
    EXPECT_EQ(L"spaced", record["my_key"]);
    EXPECT_EQ(L"not reserved", record["User_ID"]);
    EXPECT_EQ(0u, record.count("my key"));
}

// putField writes a library key as given. putUserField applies the same rewriting as
// addCommonFields, so "logLevel" lands under "reserved_logLevel" and leaves the INFO value alone.
// A repeated key replaces the earlier value.
TEST(RecordUserFields, PutUserFieldRewritesTheKeyAndReplacesValues) {
    LogRecord record;
    putField(record, "logLevel", "INFO");
    putUserField(record, "logLevel", L"user");
    putUserField(record, "team", L"global");
    putUserField(record, "team", L"per-call");  // a later write wins
    putUserField(record, "a b c", L"x");
    EXPECT_EQ(
        (LogRecord{{"a_b_c", L"x"}, {"logLevel", L"INFO"}, {"reserved_logLevel", L"user"}, {"team", L"per-call"}}),
        record);
}

// sessionId() hands out a reference to one string. The eight threads must all get the same address
// and the same value.
TEST(SessionId, IsMadeOnceEvenWhenTheFirstCallsRace) {
    // Run first in a fresh process (CTest runs each case alone), so the threads race to make it.
    constexpr int kThreads = 8;
    std::vector<const std::string*> seen(kThreads, nullptr);
    std::vector<std::string> values(kThreads);
    // A manual-reset event that starts unsignaled, so one SetEvent wakes every waiting thread at
    // once and they all race into sessionId().
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            WaitForSingleObject(start, INFINITE);
            seen[i] = &sessionId();
            values[i] = *seen[i];
        });
    }
    SetEvent(start);
    for (auto& thread : threads) thread.join();
    CloseHandle(start);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[0], seen[i]);
        EXPECT_EQ(values[0], values[i]);
    }
    EXPECT_TRUE(isUuidText(values[0])) << values[0];
    // A later call still returns the value made during the race.
    EXPECT_EQ(values[0], sessionId());
}

// The output is compact UTF-8 with keys in byte order, so "Zeta" sorts before "body". handlerName
// is dropped. Quotes, backslashes and control characters are escaped. Each document ends with a
// newline. The code point above the 16-bit range, held as a surrogate pair in the wide string,
// comes out as one four-byte sequence. An empty record gives "{}\n".
TEST(RecordJson, CompactUtf8StringsWithoutHandlerName) {
    LogRecord record = {{"body", L"caf\u00e9 \u4e2d \U0001F600"},
                        {"quote", L"a\"b\\c\u0001\n"},
                        {"handlerName", L"secret"},
                        {"Zeta", L"upper first"},
                        {"empty", L""}};
    std::string json = recordToJson(record);
    EXPECT_EQ(
        "{\"Zeta\":\"upper first\",\"body\":\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\",\"empty\":\"\","
        "\"quote\":\"a\\\"b\\\\c\\u0001\\n\"}\n",
        json);

    // Parsing the output again with jsoncpp shows that it is valid JSON and that the escapes
    // round-trip.
    Json::Value parsed;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(json, parsed));
    EXPECT_FALSE(parsed.isMember("handlerName"));
    EXPECT_EQ("caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", parsed["body"].asString());

    EXPECT_EQ("{}\n", recordToJson(LogRecord()));
}

// Keys are narrow strings in the process code page and must be converted to UTF-8. The expected
// bytes hold only under code page 1252, so other code pages skip the test.
TEST(RecordJson, KeysInTheCodePageBecomeUtf8) {
    if (GetACP() != 1252) GTEST_SKIP() << "needs the Western code page, this process has " << GetACP();
    LogRecord record = {{"caf\xe9", L"v"}};  // a key put straight into a user-field map
    EXPECT_EQ("{\"caf\xc3\xa9\":\"v\"}\n", recordToJson(record));
}

}  // namespace
}  // namespace logger
}  // namespace gorse
