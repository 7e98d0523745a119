/*
 * Checks the folder where bulks that could not be posted are kept, one folder per project key.
 * Each bulk is one file named "<createTime>_<transactionID>", and its body is written with CRLF
 * line ends. Store, exists, delete, count and find-first all work on that folder.
 * loadNextFailedBulk scans the folder, passes over the names its callback reports as already
 * queued, and parses the next name into a LogBulk while leaving the file in place. Names it cannot
 * parse are deleted, blocking ones are left, and unnormalised ones are renamed.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "support/test_files.h"
#include "pipeline/failed_log_store.h"
#include "pipeline/log_queue.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/text_convert.h"

using namespace gorse::logger;

namespace {

// Each test works in the failed-log folder of its own project key, emptied first, and borrows the
// usage queue (whose project key it sets) for the load operations.
class FailedLogStore : public ::testing::Test {
protected:
    // The project key includes the test's name, so each test gets a folder of its own, and the
    // folder is emptied in case an earlier run left files behind.
    void SetUp() override {
        key_ = std::string("unit-store-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(getFailedLogsFolder(key_, folder_));
        clearFolder();
        loaded_.clear();
        // load() reads the project key back from this queue, so it must be set before any load.
        queue().setProject(key_, "1.0", 2);
    }
    void TearDown() override {
        clearFolder();
        loaded_.clear();
    }
    // Loads the next stored bulk, passing over those loaded already, as the sender does.
    bool load() {
        // The callback answers true for a file name that matches a bulk already loaded, which
        // makes loadNextFailedBulk move on to the next file. Only successful loads are recorded,
        // so loaded_ plays the part of the send queue.
        LogBulk bulk;
        const bool ok = loadNextFailedBulk(
            queue().projectKey(),
            [this](const std::wstring& name) {
                for (const LogBulk& b : loaded_) {
                    // The name is rebuilt from the bulk's identity, so a file renamed during the
                    // load (such as "0042_y" to "42_y") is matched by its new name.
                    if (failedBulkFileName(b.createTime, b.transactionID) == name) return true;
                }
                return false;
            },
            bulk);
        if (ok) loaded_.push_back(bulk);
        return ok;
    }
    std::vector<LogBulk> loaded_;

    // A process-wide singleton shared by every test; SetUp points it at this test's key.
    static LogQueueBase& queue() { return GorseLoggerUsageLogQueue::getInstance(); }

    // Files and sub-folders (a test plants one where a bulk would go).
    void clearFolder() {
        // removeTree rather than a plain file delete, because some tests leave a sub-folder
        // behind.
        for (const std::wstring& name : names()) gorse_test::removeTree(folder_ + L"\\" + name);
    }
    std::vector<std::wstring> names() const { return gorse_test::listFiles(folder_); }
    void makeFile(const std::wstring& name, const std::string& bytes) {
        ASSERT_TRUE(gorse_test::writeBytes(folder_ + L"\\" + name, bytes));
    }
    // Reads the bytes as stored, so the LF to CRLF conversion can be seen.
    std::string rawContent(const std::wstring& name) const { return readTextFile(folder_ + L"\\" + name); }

    std::string key_;
    std::wstring folder_;
};

// A creation time in milliseconds; with kUuid it gives the file name "1700000000000_0f8fad5b-...".
const int64_t kTime = 1700000000000LL;
const char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace

// Existence needs both the time and the ID to match. A second delete of the same bulk returns
// false, since nothing is left to remove.
TEST_F(FailedLogStore, StoresOneFileNamedByTimeAndUuidWithCrLfContent) {
    storeFailedBulk(key_, kTime, kUuid, "[{\"a\":\"1\"}\n,{\"b\":\"2\"}\n]");

    std::vector<std::wstring> stored = names();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], L"1700000000000_0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(rawContent(stored[0]), "[{\"a\":\"1\"}\r\n,{\"b\":\"2\"}\r\n]");
    EXPECT_TRUE(failedBulkExists(key_, kTime, kUuid));
    EXPECT_FALSE(failedBulkExists(key_, kTime + 1000, kUuid));
    EXPECT_EQ(countFailedBulks(key_), 1);

    EXPECT_TRUE(deleteFailedBulk(key_, kTime, kUuid));
    EXPECT_FALSE(failedBulkExists(key_, kTime, kUuid));
    EXPECT_FALSE(deleteFailedBulk(key_, kTime, kUuid));
    EXPECT_EQ(countFailedBulks(key_), 0);
}

// Storing the same time and ID again overwrites the file, so there are two files. Adding the
// sub-folder makes 3, because the count does not tell files from folders.
TEST_F(FailedLogStore, CountsEveryEntryIncludingSubFolders) {
    EXPECT_EQ(countFailedBulks(key_), 0);
    storeFailedBulk(key_, kTime, "a", "[1]");
    storeFailedBulk(key_, kTime, "b", "[2]");
    storeFailedBulk(key_, kTime, "a", "[3]");  // same identity: replaces
    ASSERT_TRUE(CreateDirectoryW((folder_ + L"\\sub").c_str(), nullptr));
    EXPECT_EQ(countFailedBulks(key_), 3);
}

// With nothing stored, the result is the folder path itself rather than an empty string; after one
// store it is that file's full path.
TEST_F(FailedLogStore, FindFirstGivesTheFolderItselfWhenEmpty) {
    EXPECT_EQ(findFirstFailedBulk(key_), folder_);
    storeFailedBulk(key_, kTime, kUuid, "[1]");
    EXPECT_EQ(findFirstFailedBulk(key_), folder_ + L"\\1700000000000_" + acpToWide(kUuid));
}

// Loading marks the bulk as stored and keeps the body as it is on disk, with CRLF. The file stays
// until a later delete.
TEST_F(FailedLogStore, LoadQueuesTheStoredBulkAndKeepsItsFile) {
    storeFailedBulk(key_, kTime, kUuid, "[{\"a\":\"1\"}\n]");
    
    EXPECT_TRUE(load());
    ASSERT_EQ(loaded_.size(), 1u);
    const LogBulk& loaded = loaded_.back();
    EXPECT_TRUE(loaded.stored);
    EXPECT_EQ(loaded.createTime, kTime);
    EXPECT_EQ(loaded.transactionID, kUuid);
    EXPECT_EQ(loaded.body, "[{\"a\":\"1\"}\r\n]");
    EXPECT_TRUE(failedBulkExists(key_, kTime, kUuid));
}

TEST_F(FailedLogStore, LoadPassesOverBulksAlreadyWaitingToBePosted) {
    storeFailedBulk(key_, kTime, "first", "[1]");
    storeFailedBulk(key_, kTime, "second", "[2]");

    ASSERT_TRUE(load());
    ASSERT_TRUE(load());
    ASSERT_EQ(loaded_.size(), 2u);
    EXPECT_NE(loaded_[0].transactionID, loaded_[1].transactionID);
    // Both stored bulks are queued: nothing is left to load, and the folder is not a bulk.
    EXPECT_FALSE(load());
    EXPECT_EQ(loaded_.size(), 2u);
}

// One name-rule row: the planted file name, the load result, whether a bulk was queued, the single
// name left on disk, and the expected identity.
struct NameCase {
    const char* label;
    const wchar_t* name;
    bool result;
    bool queued;
    const wchar_t* leftOnDisk;  // nullptr: the folder ends up empty
    int64_t createTime;
    const char* transactionID;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// Combines the fixture's fresh folder and queue setup with a table parameter.
class FailedLogStoreNames : public FailedLogStore, public ::testing::WithParamInterface<NameCase> {};

// A file with the given name and the body "[body]" is planted, and one load is run against it.
TEST_P(FailedLogStoreNames, LoadAppliesTheNameRules) {
    const NameCase& c = GetParam();
    makeFile(c.name, "[body]");

    EXPECT_EQ(load(), c.result);
    ASSERT_EQ(loaded_.size(), c.queued ? 1u : 0u);
    if (c.queued) {
        EXPECT_EQ(loaded_[0].createTime, c.createTime);
        EXPECT_EQ(loaded_[0].transactionID, c.transactionID);
        EXPECT_EQ(loaded_[0].body, "[body]");
        // The pass must find the file again by the bulk's identity, or it would never be deleted.
        EXPECT_TRUE(failedBulkExists(key_, c.createTime, c.transactionID));
    }
    // After the load the folder holds either nothing or exactly the expected, possibly renamed,
    // file.
    std::vector<std::wstring> left = names();
    if (c.leftOnDisk == nullptr) {
        EXPECT_TRUE(left.empty());
    } else {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0], c.leftOnDisk);
    }
}

// A missing time prefix reads as 0 and leading zeros are dropped, and both cases are renamed to
// match. A prefix that is not all digits, or that does not fit the time, leads to deletion. A name
// with no '_' is left on disk and loads nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedLogStoreNames,
    ::testing::Values(NameCase{"Canonical", L"1700000000000_abc", true, true, L"1700000000000_abc", kTime, "abc"},
                      NameCase{"NonDigitPrefixIsDeleted", L"abc_x", false, false, nullptr, 0, ""},
                      NameCase{"NoUnderscoreStaysAndBlocks", L"abc", false, false, L"abc", 0, ""},
                      NameCase{"EmptyPrefixIsTimeZero", L"_x", true, true, L"0_x", 0, "x"},
                      NameCase{"LeadingZerosAreNormalised", L"0042_y", true, true, L"42_y", 42, "y"},
                      NameCase{"NegativeTimeIsNotDigits", L"-5_z", false, false, nullptr, 0, ""},
                      NameCase{"OutOfRangeTimeIsDropped", L"99999999999999999999_q", false, false, nullptr, 0, ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST_F(FailedLogStore, EmptyFolderLoadsNothing) {
    EXPECT_FALSE(load());
    EXPECT_TRUE(loaded_.empty());
}

// A sub-folder with a bulk-like name stops the load, stays on disk and is still counted.
TEST_F(FailedLogStore, SubFolderBlocksLoadingAndIsLeftAlone) {
    ASSERT_TRUE(CreateDirectoryW((folder_ + L"\\123_dir").c_str(), nullptr));
    EXPECT_FALSE(load());
    EXPECT_TRUE(loaded_.empty());
    EXPECT_EQ(countFailedBulks(key_), 1);
}

TEST_F(FailedLogStore, UnreadableFolderMakesEveryOperationANoOp) {
    // A project key that cannot form a folder name: nothing touches the disk.
    const std::string noFolder;
    storeFailedBulk(noFolder, kTime, kUuid, "[1]");
    EXPECT_FALSE(failedBulkExists(noFolder, kTime, kUuid));
    EXPECT_FALSE(deleteFailedBulk(noFolder, kTime, kUuid));
    EXPECT_EQ(countFailedBulks(noFolder), 0);
    // With no folder, find-first returns an empty path rather than a folder path.
    EXPECT_EQ(findFirstFailedBulk(noFolder), L"");
    // The queue gets the same unusable key, because load() takes its key from the queue.
    queue().setProject(noFolder, "1.0", 2);
    EXPECT_FALSE(load());
    EXPECT_TRUE(loaded_.empty());
}
