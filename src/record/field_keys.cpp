/*
 * Checks and rewrites user-field keys with ASCII-only comparisons, so the result never depends on
 * the locale. isReservedFieldKey compares a key with ReservedFieldKeys regardless of letter case,
 * and toUserFieldKey uses that test to prefix reserved keys.
 */
#include "record/field_keys.h"

#include <cstring>

namespace gorse {
namespace logger {
namespace {

// Only a to z change; every other byte, including non-ASCII ones, passes through unchanged.
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringAsciiCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    // Keys of different length fail at once, so the loop never reads past either string.
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    }
    return true;
}

bool onlyKeyCharacters(const std::string& key) {
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool isValidUserFieldKey(const std::string& key) {
    if (key.empty()) return false;
    char first = key[0];
    bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    return letter && onlyKeyCharacters(key);
}

bool isValidUserFieldKey(const char* key) { return key != nullptr && isValidUserFieldKey(std::string(key)); }

bool isReservedFieldKey(const std::string& key) {
    for (const char* reserved : ReservedFieldKeys) {
        if (equalsIgnoringAsciiCase(key, reserved)) return true;
    }
    return false;
}

std::string toUserFieldKey(const std::string& key) {
    std::string rewritten = key;
    for (char& c : rewritten) {
        if (c == ' ') c = '_';
    }
    // The reserved test runs on the original key, so "Host" becomes "reserved_Host" while "user
    // id" becomes "user_id" without a prefix.
    return isReservedFieldKey(key) ? "reserved_" + rewritten : rewritten;
}

}  // namespace logger
}  // namespace gorse
