#include "dialog.h"

#include <windows.h>

#include "resource.h"

namespace gorse {
namespace reporter {
namespace {

// DialogBoxParamW answers 0 for a bad parent as well, so the two choices get codes of their own.
constexpr INT_PTR kSend = 100;
constexpr INT_PTR kDontSend = 101;

struct DialogTexts {
    std::wstring message;
    std::wstring details;
    bool korean;
};

// Edit controls break lines only at CR LF.
std::wstring withCrLf(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
        out += text[i];
    }
    return out;
}

INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            const DialogTexts* texts = reinterpret_cast<const DialogTexts*>(lParam);
            SetDlgItemTextW(dialog, IDC_MESSAGE, withCrLf(texts->message).c_str());
            SetDlgItemTextW(dialog, IDC_DETAILS, withCrLf(texts->details).c_str());
            if (texts->korean) {
                SetWindowTextW(dialog, L"\xC624\xB958 \xBCF4\xACE0");                             // "error report"
                SetDlgItemTextW(dialog, IDC_DETAILS_LABEL, L"\xC790\xC138\xD55C \xB0B4\xC6A9:");  // "details:"
                SetDlgItemTextW(dialog, IDOK, L"\xBCF4\xB0B4\xAE30");                             // "send"
                SetDlgItemTextW(dialog, IDCANCEL, L"\xBCF4\xB0B4\xC9C0 \xC54A\xAE30");            // "don't send"
            }
            // The host's windows are frozen behind this one; make sure the user sees the question.
            SetForegroundWindow(dialog);
            SetFocus(GetDlgItem(dialog, IDOK));
            return FALSE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                    EndDialog(dialog, kSend);
                    return TRUE;
                case IDCANCEL:
                    EndDialog(dialog, kDontSend);
                    return TRUE;
            }
            break;
    }
    return FALSE;
}

}  // namespace

int askUser(const std::wstring& message, const std::wstring& details, bool korean) {
    DialogTexts texts{message, details, korean};
    INT_PTR answer = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_REPORT), nullptr, dialogProc,
                                     reinterpret_cast<LPARAM>(&texts));
    if (answer == kSend) return 1;
    if (answer == kDontSend) return 0;
    return -1;
}

}  // namespace reporter
}  // namespace gorse
