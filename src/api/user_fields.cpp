#include <GorseLogger.h>

#include <utility>

#include "record/field_keys.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

// A moved-from object has no map; using it again gets a fresh empty one instead of a crash.
std::map<std::string, std::wstring>& mapOf(std::map<std::string, std::wstring>*& fields) {
    if (fields == nullptr) fields = new std::map<std::string, std::wstring>();
    return *fields;
}

}  // namespace

GorseLoggerUserFields::GorseLoggerUserFields() : fields(new std::map<std::string, std::wstring>()) {}

GorseLoggerUserFields::~GorseLoggerUserFields() { delete fields; }

GorseLoggerUserFields::GorseLoggerUserFields(GorseLoggerUserFields&& other) noexcept : fields(other.fields) {
    other.fields = nullptr;
}

GorseLoggerUserFields& GorseLoggerUserFields::operator=(GorseLoggerUserFields&& other) noexcept {
    if (this != &other) {
        delete fields;
        fields = other.fields;
        other.fields = nullptr;
    }
    return *this;
}

GorseLoggerUserFields* GorseLoggerUserFields::GetInstance() {
    static GorseLoggerUserFields instance;
    return &instance;
}

// Both overloads keep the first value of a key, and narrow values are ANSI code page text, on
// purpose (docs/compatibility.md).
bool GorseLoggerUserFields::insert(const char* key, const char* value) {
    if (!isValidUserFieldKey(key)) return false;
    mapOf(fields).emplace(key, acpToWide(safeText(value)));
    return true;
}

bool GorseLoggerUserFields::insert(const char* key, const wchar_t* value) {
    if (!isValidUserFieldKey(key)) return false;
    mapOf(fields).emplace(key, safeText(value));
    return true;
}

void GorseLoggerUserFields::erase(const char* key) { mapOf(fields).erase(safeText(key)); }

bool GorseLoggerUserFields::find(const char* key) { return mapOf(fields).count(safeText(key)) != 0; }

int GorseLoggerUserFields::size() { return static_cast<int>(mapOf(fields).size()); }

bool GorseLoggerUserFields::empty() { return mapOf(fields).empty(); }

void GorseLoggerUserFields::clear() { mapOf(fields).clear(); }

std::map<std::string, std::wstring>& GorseLoggerUserFields::getMap() { return mapOf(fields); }

}  // namespace logger
}  // namespace gorse
