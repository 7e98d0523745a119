// printf-style formatting and the text of the last Windows error, both in the ANSI code page.
#pragma once

#include <string>

namespace gorse {
namespace logger {

// "(<code>)<system message>" for GetLastError(), in the ANSI code page.
std::string lastErrorText();
// printf-style into at most 2047 characters, cut silently.
std::string formatText(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace logger
}  // namespace gorse
