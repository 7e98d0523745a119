// Who logs, as every record of the application's project carries it: the project, where its
// records go, and the user identifier and global user fields the host set last.
//
// Published as immutable snapshots (see platform/snapshot.h): a log call holds the snapshot that
// was in force when it was made, and setUserId/addUserField/removeUserField/clearUserFileds on
// other threads replace it as a whole, so a record never mixes two states.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace gorse {
namespace logger {

struct Identity {
    std::string projectKey;
    std::string projectVersion;
    int serviceZone = 2;
    std::string collectorUrl;  // where bulks and crash reports are posted
    std::wstring userId;
    std::map<std::string, std::wstring> userFields;  // raw keys; rewritten when put in a record
};

// Never null. Any thread.
std::shared_ptr<const Identity> currentIdentity();
// Bumped after every change: a log call compares it with the version it cached (one load of a
// word that only changes publish, never a write) before it takes a new snapshot.
uint64_t identityVersion();
// The crash path's read: null when the snapshot lock stays taken for about waitMs.
std::shared_ptr<const Identity> tryCurrentIdentity(unsigned long waitMs);

// True when no thread holds the snapshot's locks (the exit spill checks before it reads).
bool identityIsFree();

void setIdentityProject(const std::string& projectKey, const std::string& projectVersion, int serviceZone,
                        const std::string& collectorUrl);
void setIdentityCollectorUrl(const std::string& collectorUrl);
void setIdentityUserId(const std::wstring& userId);
void setIdentityUserField(const std::string& key, const std::wstring& value);
void removeIdentityUserField(const std::string& key);
void clearIdentityUserFields();

// Runs `inside` while the identity's publish lock is held, as a fault inside setUserId or
// addUserField would leave it. For tests of the crash path only.
void runInsideIdentityPublish(void (*inside)());

}  // namespace logger
}  // namespace gorse
