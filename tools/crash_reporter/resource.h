// Resource identifiers of crashReporter.exe. Tests find the window's controls by these numbers.
#pragma once

#define IDD_REPORT 100
#define IDC_MESSAGE 1001
#define IDC_DETAILS_LABEL 1002
#define IDC_DETAILS 1003
// The two answers are the dialog's standard buttons: IDOK sends, IDCANCEL (also Esc and the
// close box) does not.
