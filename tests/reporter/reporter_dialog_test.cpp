// crashReporter.exe with its window ("1"): run on an X display by dialog_under_xvfb.sh, which
// also turns the framebuffer copy taken here into a PNG screenshot. Reads the window's texts the
// way a person would see them, then answers through its buttons.
#include <gtest/gtest.h>

#include <GorseLogger.h>

#include "crash/crash_reporter.h"
#include "crash/report_claim.h"
#include "record/identity.h"
#include "reporter_core.h"
#include "reporter_test_support.h"
#include "resource.h"
#include "support/collector_client.h"
#include "platform/text_convert.h"

namespace gorse {
namespace test {
namespace {

const char kProjectKey[] = "reporter-dialog-test";

std::wstring environment(const wchar_t* name) {
    wchar_t value[4096] = {};
    DWORD n = GetEnvironmentVariableW(name, value, 4096);
    return n > 0 && n < 4096 ? std::wstring(value, n) : std::wstring();
}

struct WindowSearch {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK findDialog(HWND window, LPARAM param) {
    WindowSearch* search = reinterpret_cast<WindowSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (pid == search->pid && IsWindowVisible(window) && lstrcmpW(className, L"#32770") == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The reporter's dialog once it is on screen; null if the process ended or never showed one.
HWND waitForDialog(ReporterProcess& process) {
    for (int i = 0; i < 1200 && process.running(); ++i) {
        WindowSearch search{process.pid(), nullptr};
        EnumWindows(findDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) return search.found;
        Sleep(100);
    }
    return nullptr;
}

std::wstring controlText(HWND dialog, int id) {
    wchar_t text[8192] = {};
    GetDlgItemTextW(dialog, id, text, 8192);
    return text;
}

// Copies the X server's framebuffer file while the dialog is up, when the script asked for it.
void takeScreenshot(HWND dialog) {
    std::wstring framebuffer = environment(L"GORSE_XVFB_FRAMEBUFFER");
    std::wstring out = environment(L"GORSE_SCREENSHOT_OUT");
    if (framebuffer.empty() || out.empty()) return;
    // A round trip through the dialog's message queue, then a moment for the X server to draw.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_BLOCK, 10000, &ignored);
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Sleep(1000);
    CopyFileW(framebuffer.c_str(), out.c_str(), FALSE);
}

struct DialogCase {
    const char* name;
    bool send;
    // Korean cases run in a pass of their own, with LC_ALL=ko_KR.UTF-8 (how Wine sets a process's
    // user interface language and code page); the reporter inherits the language.
    bool korean;
};

void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.name; }

class ReporterDialog : public ::testing::TestWithParam<DialogCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(environment(L"DISPLAY").empty()) << "needs an X display: run tests/reporter/dialog_under_xvfb.sh";
        ASSERT_TRUE(collector.configured()) << "GORSE_TEST_CONTROL_URL is not set";
    }

    CollectorClient collector;
};

TEST_P(ReporterDialog, ShowsTheHostsMessageAndTheCrashAndSendsOnlyWhenAsked) {
    const DialogCase& c = GetParam();
    // The message travels as the library writes it: through the configuration, in the ANSI code
    // page, so what the window can show is what that code page carries.
    ASSERT_EQ(reporter::userPrefersKorean(), c.korean) << "run the Korean cases with LC_ALL=ko_KR.UTF-8 only";
    const std::wstring english = L"Caf\u00e9 demo stopped (" + widen(newId()) + L"). Please send this report.";
    // "Please send the error report", in the Korean code page of the Korean pass.
    const std::wstring korean =
        L"\xC624\xB958 \xBCF4\xACE0\xB97C \xBCF4\xB0B4 \xC8FC\xC138\xC694 (" + widen(newId()) + L")";
    gorse::logger::GorseLoggerConfiguration config;
    config.setProjectKey(kProjectKey);
    config.setExternalCrashReporterMessage(gorse::logger::GORSE_LANGUAGE_TYPE_EN, english.c_str());
    config.setExternalCrashReporterMessage(gorse::logger::GORSE_LANGUAGE_TYPE_KR, korean.c_str());
    // What the ANSI message file can carry of each text.
    const std::wstring expectedMessage = logger::acpToWide(logger::wideToAcp(c.korean ? korean : english));
    if (c.korean) {
        ASSERT_EQ(expectedMessage, korean) << "the Korean pass has no Korean code page";
    }

    ReportFiles r = makeReport(dumpFolder(), "windowsCrash: EXCEPTION_ACCESS_VIOLATION in dialog test");
    ReporterProcess process({reporterPath(), widen(collector.url("/v2/log")), L"1", r.dump, widen(kProjectKey)});
    ASSERT_TRUE(process.started());

    HWND dialog = waitForDialog(process);
    ASSERT_NE(dialog, nullptr) << "the reporter showed no window";
    EXPECT_EQ(controlText(dialog, IDC_MESSAGE), expectedMessage);
    EXPECT_EQ(controlText(dialog, IDC_DETAILS), logger::utf8ToWide(r.body));
    EXPECT_EQ(controlText(dialog, IDOK), c.korean ? L"\xBCF4\xB0B4\xAE30" : L"Send");
    EXPECT_EQ(controlText(dialog, IDCANCEL), c.korean ? L"\xBCF4\xB0B4\xC9C0 \xC54A\xAE30" : L"Don't send");
    EXPECT_TRUE(r.intact()) << "nothing is sent or deleted while the user decides";
    // Another instance of the application starting meanwhile: its resend finds the report
    // claimed and leaves it to the open question.
    logger::ReportClaim other;
    EXPECT_FALSE(other.tryClaim(r.dump));
    // The project the report names, so only the claim keeps the resend away.
    logger::setIdentityProject("reporter-test", "1.0.0.0", 2, collector.url("/v2/log"));
    logger::GorseLoggerCrashReporter::instance().resendCrashReport();
    EXPECT_TRUE(r.intact());
    ControlReply during = collector.call(L"GET", "/crashes?session=" + urlEncode(r.sessionId));
    ASSERT_TRUE(during.ok());
    EXPECT_EQ(during.json["crashes"].size(), 0u);
    if (c.send && !c.korean) takeScreenshot(dialog);

    int button = c.send ? IDOK : IDCANCEL;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, button)));
    DWORD code = process.wait();

    ControlReply stored = collector.call(L"GET", "/crashes?session=" + urlEncode(r.sessionId));
    ASSERT_TRUE(stored.ok());
    if (c.send) {
        EXPECT_EQ(code, static_cast<DWORD>(reporter::kExitSent));
        EXPECT_TRUE(r.gone());
        EXPECT_EQ(stored.json["crashes"].size(), 1u);
    } else {
        EXPECT_EQ(code, static_cast<DWORD>(reporter::kExitDeclined));
        EXPECT_TRUE(r.gone()) << "\"Don't send\" is final: nothing is left for a resend";
        EXPECT_EQ(stored.json["crashes"].size(), 0u);
    }
    r.remove();
}

INSTANTIATE_TEST_SUITE_P(Answers, ReporterDialog,
                         ::testing::Values(DialogCase{"Send", true, false}, DialogCase{"DontSend", false, false},
                                           DialogCase{"KoreanDontSend", false, true}),
                         [](const ::testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace gorse
