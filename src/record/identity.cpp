#include "record/identity.h"

#include "platform/snapshot.h"

namespace gorse {
namespace logger {
namespace {

Snapshot<Identity>& published() {
    // Never destroyed: the sender and crash handlers may read it while the process exits.
    static Snapshot<Identity>* instance = new Snapshot<Identity>();
    return *instance;
}

}  // namespace

std::shared_ptr<const Identity> currentIdentity() { return published().current(); }

std::shared_ptr<const Identity> tryCurrentIdentity(unsigned long waitMs) { return published().tryCurrent(waitMs); }

void setIdentityProject(const std::string& projectKey, const std::string& projectVersion, int serviceZone,
                        const std::string& collectorUrl) {
    published().update([&](Identity& identity) {
        identity.projectKey = projectKey;
        identity.projectVersion = projectVersion;
        identity.serviceZone = serviceZone;
        identity.collectorUrl = collectorUrl;
    });
}

void setIdentityCollectorUrl(const std::string& collectorUrl) {
    published().update([&](Identity& identity) { identity.collectorUrl = collectorUrl; });
}

void setIdentityUserId(const std::wstring& userId) {
    published().update([&](Identity& identity) { identity.userId = userId; });
}

void setIdentityUserField(const std::string& key, const std::wstring& value) {
    published().update([&](Identity& identity) { identity.userFields[key] = value; });
}

void removeIdentityUserField(const std::string& key) {
    published().update([&](Identity& identity) { identity.userFields.erase(key); });
}

void clearIdentityUserFields() {
    published().update([](Identity& identity) { identity.userFields.clear(); });
}

void runInsideIdentityPublish(void (*inside)()) {
    published().runWhilePublishing([inside] {
        if (inside != nullptr) inside();
    });
}

}  // namespace logger
}  // namespace gorse
