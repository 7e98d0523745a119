#include "record/identity.h"

#include <atomic>
#include <functional>

#include "platform/snapshot.h"
#include "platform/thread_slot.h"

namespace gorse {
namespace logger {
namespace {

Snapshot<Identity>& published() {
    // Never destroyed: the sender and crash handlers may read it while the process exits.
    static Snapshot<Identity>* instance = new Snapshot<Identity>();
    return *instance;
}

// Bumped after every publish. A log call compares it with the version its thread saw last and
// reuses that thread's copy of the snapshot when nothing changed, instead of taking the
// snapshot's lock on every call.
std::atomic<uint64_t> g_version{1};

struct ThreadCopy {
    std::shared_ptr<const Identity> identity;
    uint64_t version = 0;
};

ThreadSlot<ThreadCopy>& threadCopies() {
    static ThreadSlot<ThreadCopy>* slot = new ThreadSlot<ThreadCopy>();
    return *slot;
}

void update(const std::function<void(Identity&)>& change) {
    published().update(change);
    g_version.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

std::shared_ptr<const Identity> currentIdentity() {
    const uint64_t version = g_version.load(std::memory_order_acquire);
    ThreadCopy* copy = threadCopies().get();
    if (copy == nullptr) return published().current();
    if (version != copy->version || !copy->identity) {
        copy->identity = published().current();
        copy->version = version;
    }
    return copy->identity;
}

uint64_t identityVersion() { return g_version.load(std::memory_order_acquire); }

std::shared_ptr<const Identity> tryCurrentIdentity(unsigned long waitMs) { return published().tryCurrent(waitMs); }

bool identityIsFree() { return published().isFree(); }

void setIdentityProject(const std::string& projectKey, const std::string& projectVersion, int serviceZone,
                        const std::string& collectorUrl) {
    update([&](Identity& identity) {
        identity.projectKey = projectKey;
        identity.projectVersion = projectVersion;
        identity.serviceZone = serviceZone;
        identity.collectorUrl = collectorUrl;
    });
}

void setIdentityCollectorUrl(const std::string& collectorUrl) {
    update([&](Identity& identity) { identity.collectorUrl = collectorUrl; });
}

void setIdentityUserId(const std::wstring& userId) {
    update([&](Identity& identity) { identity.userId = userId; });
}

void setIdentityUserField(const std::string& key, const std::wstring& value) {
    update([&](Identity& identity) { identity.userFields[key] = value; });
}

void removeIdentityUserField(const std::string& key) {
    update([&](Identity& identity) { identity.userFields.erase(key); });
}

void clearIdentityUserFields() {
    update([](Identity& identity) { identity.userFields.clear(); });
}

void runInsideIdentityPublish(void (*inside)()) {
    published().runWhilePublishing([inside] {
        if (inside != nullptr) inside();
    });
}

}  // namespace logger
}  // namespace gorse
