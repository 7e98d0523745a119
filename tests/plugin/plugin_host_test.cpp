// The host that reaches GorseLogger.dll only through a plugin: it loads the plugin, which starts
// the logger, frees it (which would drop the last reference on GorseLogger.dll too), and keeps
// running and logging through a second load. The library's threads must neither crash the host
// nor stop delivering.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "support/collector_client.h"

namespace {

using gorse::test::CollectorClient;

typedef bool (*PluginStart)(const char* projectKey, const char* message);
typedef void (*PluginLog)(const char* message);

constexpr wchar_t kPlugin[] = L"gorse_test_plugin.dll";
constexpr wchar_t kLibrary[] = L"GorseLogger.dll";

bool waitUntil(const std::function<bool()>& done) {
    // A generous bound on delivery; the sender posts about every 10 ms.
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        Sleep(100);
    }
    return done();
}

bool hasBody(const Json::Value& records, const std::string& body) {
    for (const Json::Value& r : records) {
        if (r["body"].asString() == body) return true;
    }
    return false;
}

TEST(PluginUnload, HostSurvivesFreeingThePluginThatStartedTheLoggerAndRecordsKeepArriving) {
    CollectorClient collector;
    ASSERT_TRUE(collector.configured()) << "GORSE_TEST_CONTROL_URL is not set; run through CTest";
    ASSERT_TRUE(collector.reset());
    ASSERT_EQ(GetModuleHandleW(kLibrary), nullptr) << "the host must not link the library itself";
    const std::string project = gorse::test::uniqueProjectKey("plugin", "unload");

    HMODULE plugin = LoadLibraryW(kPlugin);
    ASSERT_NE(plugin, nullptr) << "LoadLibrary failed with " << GetLastError();
    PluginStart start = reinterpret_cast<PluginStart>(reinterpret_cast<void*>(GetProcAddress(plugin, "plugin_start")));
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(start(project.c_str(), "before unload"));
    ASSERT_TRUE(FreeLibrary(plugin));

    EXPECT_EQ(GetModuleHandleW(kPlugin), nullptr) << "the plugin itself is gone";
    EXPECT_NE(GetModuleHandleW(kLibrary), nullptr) << "the library stays mapped while its threads run";
    // The sender thread keeps making its passes meanwhile; an unmapped library ends the process
    // here.
    EXPECT_TRUE(waitUntil([&] { return hasBody(collector.records(project), "before unload"); }));
    Sleep(1000);

    plugin = LoadLibraryW(kPlugin);
    ASSERT_NE(plugin, nullptr) << "second LoadLibrary failed with " << GetLastError();
    PluginLog log = reinterpret_cast<PluginLog>(reinterpret_cast<void*>(GetProcAddress(plugin, "plugin_log")));
    ASSERT_NE(log, nullptr);
    log("after reload");
    ASSERT_TRUE(FreeLibrary(plugin));
    EXPECT_TRUE(waitUntil([&] { return hasBody(collector.records(project), "after reload"); }));
    EXPECT_NE(GetModuleHandleW(kLibrary), nullptr);
}

}  // namespace
