// The question crashReporter.exe asks before it sends anything.
#pragma once

#include <string>

namespace gorse {
namespace reporter {

// Shows the message, the crash details and the Send / Don't send buttons, and waits for the
// answer: 1 send, 0 don't send (also Esc and the close box), -1 no window could be made.
int askUser(const std::wstring& message, const std::wstring& details, bool korean);

}  // namespace reporter
}  // namespace gorse
