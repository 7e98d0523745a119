// Fetching the project's settings document from the settings server, keeping the last answer in
// "settings.db" in the project folder for starts without network, and reading it into
// LogSettings.
//
// Runs on the sender thread, before its first pass filters anything (initialization only asks for
// the fetch and never waits on the network). Readers of LogSettings on other threads keep their
// snapshot until the fetched settings are published as a whole.
#pragma once

#include <json/json.h>

#include <string>

#include "record/log_settings.h"

namespace gorse {
namespace logger {

// GETs settings.settingsUrl. On an answer, its body goes to "settings.db" of settings.projectKey
// (whatever it holds) and is parsed into `settings`; on a failure the cached "settings.db" is
// parsed instead, and without one `settings` stays as it is. Never fails.
void fetchRemoteSettings(LogSettings& settings);
// The same on the process-wide settings: fetches into a copy and publishes it in one step.
void fetchRemoteSettings();

// Reads a settings document into `settings`. A document that parses sets every member it
// describes, and a missing member reads as false, level 5 or 0; log types found are appended.
// Text that does not parse, or a document whose members have other JSON types than a settings
// document uses (for example "result" as a string, "enable" as the text "true"), changes
// nothing. True when the document was applied.
bool parseRemoteSettings(LogSettings& settings, const std::string& text);

// The boolean "enable" inside the member `name` of `object`; false when either is missing.
// Throws Json::LogicError when `object` is neither an object nor null, or "enable" is not a
// boolean-like value (parseRemoteSettings turns that into "document refused").
bool readEnableFlag(const Json::Value& object, const char* name);

}  // namespace logger
}  // namespace gorse
