#include "pipeline/sender_wake.h"

#include "platform/errors.h"

namespace gorse {
namespace logger {

SenderWake::SenderWake() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (event_ == nullptr) throw HResultError(static_cast<long>(HRESULT_FROM_WIN32(GetLastError())));
}

void SenderWake::notify() {
    // The other half of sleep()'s handshake: the work this thread published (a release store)
    // must be ordered before the read of sleeping_, which only a full fence gives.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A plain load first: while the sender is awake, logging threads share the flag's cache line
    // without writing it.
    if (sleeping_.load(std::memory_order_seq_cst) && sleeping_.exchange(false, std::memory_order_seq_cst)) {
        SetEvent(event_);
    }
}

SenderWake& senderWake() {
    // Never destroyed: host threads may log while the process exits.
    static SenderWake* instance = new SenderWake();
    return *instance;
}

}  // namespace logger
}  // namespace gorse
