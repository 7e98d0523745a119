// The host process's executable: its path and folder, and what its version resource says. Any
// thread; every call asks Windows again (nothing is cached).
#pragma once

#include <string>
#include <vector>

namespace gorse {
namespace logger {

// Full path of the executable; empty when Windows cannot give it (paths up to 32,767 units).
std::wstring hostExecutablePath();
// The folder of that path, without a trailing separator; empty when unknown.
std::wstring hostExecutableFolder();

// The version resource of the executable as GetFileVersionInfoW gives it; false when the
// executable has none or it cannot be read.
bool readExecutableVersionBlock(std::vector<unsigned char>& block);
// The file version as "a.b.c.d"; empty without a version resource.
std::string executableFileVersion();
// "ProductName" of the first translation; empty when any step fails.
std::wstring executableProductName();

}  // namespace logger
}  // namespace gorse
