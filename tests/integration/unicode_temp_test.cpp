// The log side in a temporary folder outside the ANSI code page (1252 in the test prefix): the
// host program runs with TEMP and TMP there, so the failed-log store and the usage log's
// "appversion.db" live under a UTF-16-only path.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>

#include "integration/integration_support.h"
#include "support/child_process.h"
#include "support/collector_client.h"
#include "support/test_files.h"

using namespace gorse::test;
using gorse_test::ChildProcess;
using gorse_test::exists;
using gorse_test::listFiles;
using gorse_test::programFolder;
using gorse_test::removeTree;

namespace {

// Names a test case: `name` prints the case and names it, and `leaf` is the non-ANSI folder
// created under the test root.
struct TempFolder {
    const char* name;
    const wchar_t* leaf;
};

void PrintTo(const TempFolder& folder, std::ostream* out) { *out << folder.name; }

class UnicodeTempLogs : public ::testing::TestWithParam<TempFolder> {
protected:
    // The root is unique per test process, so runs side by side do not share a temp folder, and
    // the key is unique per case.
    void SetUp() override {
        ASSERT_TRUE(collector_.configured()) << "GORSE_TEST_CONTROL_URL is not set";
        key_ = uniqueProjectKey("it", std::string("unicode-temp-") + GetParam().name);
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        root_ = std::wstring(base) + L"gorse-it-" + std::to_wstring(GetCurrentProcessId());
        temp_ = root_ + L"\\tmpu\\" + GetParam().leaf;
        // These two may already exist from the other case, so only the leaf's creation is checked.
        CreateDirectoryW(root_.c_str(), nullptr);
        CreateDirectoryW((root_ + L"\\tmpu").c_str(), nullptr);
        ASSERT_TRUE(CreateDirectoryW(temp_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    void TearDown() override {
        // On failure the folder is kept so the stored bulks and appversion.db can be inspected.
        if (!HasFailure()) removeTree(root_);
    }

    // The host with TEMP and TMP in the folder; collectorUrl, when given, replaces the collector.
    int runHost(const std::string& arguments, const std::wstring& collectorUrl = std::wstring()) {
        std::map<std::wstring, std::wstring> overrides = {{L"TEMP", temp_}, {L"TMP", temp_}};
        if (!collectorUrl.empty()) overrides[L"GORSE_LOGGER_COLLECTOR_URL"] = collectorUrl;
        std::wstring block;
        LPWCH strings = GetEnvironmentStringsW();
        // The block is a run of null-terminated entries ending in an empty one.
        for (LPWCH p = strings; *p != L'\0'; p += wcslen(p) + 1) {
            std::wstring entry(p);
            // The search starts at index 1 because hidden entries such as per-drive directories
            // begin with '='.
            size_t equals = entry.find(L'=', 1);
            bool replaced = false;
            for (const auto& o : overrides) {
                // Names match case-insensitively and in full length: "Tmp=..." is dropped for TMP,
                // while "TMPDIR=..." stays because its '=' is at 6, not 3.
                if (equals == o.first.size() && _wcsnicmp(entry.c_str(), o.first.c_str(), equals) == 0) replaced = true;
            }
            if (!replaced) block += entry + L'\0';
        }
        FreeEnvironmentStringsW(strings);
        for (const auto& o : overrides) block += o.first + L"=" + o.second + L'\0';
        // This second null ends the block as CreateProcess expects.
        block += L'\0';
        std::wstring line =
            L"\"" + programFolder() + L"\\integration_host.exe\" " + std::wstring(arguments.begin(), arguments.end());
        ChildProcess host;
        if (!host.start(std::wstring(), line, &block)) return -1;
        // A start failure, or a host still running after 120 s, returns -1 and so fails the
        // ASSERT_EQ with 0.
        DWORD code = static_cast<DWORD>(-1);
        if (host.wait(120000)) code = host.exitCode();
        return static_cast<int>(code);
    }

    std::wstring projectFolder() const {
        return temp_ + L"\\vantor\\" + std::wstring(key_.begin(), key_.end());
    }

    bool arrived(const std::string& body) {
        for (const Json::Value& r : collector_.records(key_, "NORMAL")) {
            if (r["body"].asString() == body) return true;
        }
        return false;
    }

    CollectorClient collector_;
    std::string key_;
    std::wstring root_;
    std::wstring temp_;
};

TEST_P(UnicodeTempLogs, FailedBulksComeBackAndTheUsageLogGoesOnce) {
    // The collector away: the bulk is stored in the folder's failed-log store.
    const std::string offline = key_ + "-offline";
    // Port 1 has no listener, so the post fails and the bulk is stored.
    ASSERT_EQ(runHost("log " + key_ + " 1.0.0.1 1 " + offline, L"https://localhost:1"), 0);
    const std::wstring failed = projectFolder() + L"\\failedlogs";
    EXPECT_EQ(listFiles(failed).size(), 1u);
    EXPECT_FALSE(arrived(offline));

    // Back: the next start's delivery brings the stored bulk along (the host waits for that).
    const std::string online = key_ + "-online";
    ASSERT_EQ(runHost("log " + key_ + " 1.0.0.1 1 " + online + " drain"), 0);
    // The host has already waited until the store emptied; this poll allows for the collector's
    // recording delay.
    EXPECT_TRUE(waitUntil([&] { return arrived(online) && arrived(offline); }))
        << "online " << arrived(online) << ", offline " << arrived(offline);
    EXPECT_TRUE(listFiles(failed).empty()) << listFiles(failed).size() << " stored bulks left";

    // Production zone: one usage log per version, remembered in "appversion.db" in the folder.
    auto usageLogs = [&] {
        size_t n = 0;
        // Usage logs arrive under the shared usage key, so they are told apart by the appID the
        // host set.
        for (const Json::Value& r : collector_.records(GORSE_USAGE_PROJECT_KEY, "sdk-audit")) {
            if (r["record"]["appID"].asString() == key_) ++n;
        }
        return n;
    };
    ASSERT_EQ(runHost("usage " + key_ + " 7.0.0.1 2"), 0);
    EXPECT_EQ(usageLogs(), 1u);
    EXPECT_TRUE(exists(projectFolder() + L"\\appversion.db"));
    // Same version again: the count stays 1 because appversion.db remembers it was sent.
    ASSERT_EQ(runHost("usage " + key_ + " 7.0.0.1 2"), 0);
    EXPECT_EQ(usageLogs(), 1u);
}

// Test names come from the ASCII `name`, since gtest names cannot hold the wide leaf.
INSTANTIATE_TEST_SUITE_P(Folders, UnicodeTempLogs,
                         ::testing::Values(TempFolder{"Cyrillic", L"\u041F\u043E\u043B\u044C\u0437\u043E\u0432\u0430"
                                                                  L"\u0442\u0435\u043B\u044C"},
                                           TempFolder{"Chinese", L"\u7528\u6237"}),
                         [](const ::testing::TestParamInfo<TempFolder>& info) { return std::string(info.param.name); });

}  // namespace
