// Whole-file reads and writes on UTF-16 paths, so a temporary folder with characters outside the
// ANSI code page works like any other. Every operation fails quietly: false or an empty text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gorse {
namespace logger {

// Text-mode write (each "\n" stored as CR LF), truncating. False for an empty path or text, or
// when the file cannot be opened. The text ends at its first zero byte.
bool writeTextFile(const std::wstring& path, const std::string& text);
// Text-mode append of one piece of text; false when the file cannot be opened.
bool appendTextFile(const std::wstring& path, const std::string& text);
// Whole file as bytes up to the first zero byte; empty when anything fails.
std::string readTextFile(const std::wstring& path);
// First line in text mode (at most 255 bytes, a line feed kept); empty when it cannot be read.
std::string readFirstLine(const std::wstring& path);
// Why readFileBytes failed.
enum class ReadError { None, Open, Size, Read };
// The whole file when it holds 1 to maxBytes bytes. False otherwise, with `size` set to what the
// file reported (0 when it could not be opened) and `error` to the reason.
bool readFileBytes(const std::wstring& path, size_t maxBytes, std::vector<unsigned char>& bytes, long long& size,
                   ReadError& error);

// The absolute form of a path (GetFullPathNameW, no file-system access); empty when Windows
// cannot make one.
std::wstring fullPathName(const std::wstring& path);
// The path an open file handle names (GetFinalPathNameByHandleW), without the "\\?\" prefix it
// comes with; empty on failure. `handle` is a Windows HANDLE.
std::wstring finalPathOfHandle(void* handle);
// Number of hard links of an existing file; 0 when it cannot be opened.
unsigned long hardLinkCount(const std::wstring& path);
// Whether a crash report's file (a ".dmp" or its ".dat") has a second name somewhere. Neither the
// library nor crashReporter.exe reads, sends or deletes such a file: a link planted in the dump
// folder would otherwise post (or delete) some other file under the report's name.
bool hasOtherHardLinks(const std::wstring& path);

}  // namespace logger
}  // namespace gorse
