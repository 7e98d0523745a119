// Helpers shared by the record, device and filter tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/device_info.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "record/log_settings.h"
#include "support/temp_root.h"

namespace gorse {
namespace logger {
namespace testing {

using gorse_test::readBytes;
using gorse_test::ScopedTempRoot;
using gorse_test::writeBytes;

// Publishes default log settings on construction and again on destruction, so a test that changes
// them leaves nothing behind for the next one in the same process.
class ScopedDefaultSettings {
public:
    ScopedDefaultSettings() { LogSettings::publish(LogSettings()); }
    ~ScopedDefaultSettings() { LogSettings::publish(LogSettings()); }
    ScopedDefaultSettings(const ScopedDefaultSettings&) = delete;
    ScopedDefaultSettings& operator=(const ScopedDefaultSettings&) = delete;
};

inline bool isUuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace testing
}  // namespace logger
}  // namespace gorse
