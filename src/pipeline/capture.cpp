#include "pipeline/capture.h"

#include <cstring>
#include <new>

namespace gorse {
namespace logger {

bool CapturedText::assign(const void* data, size_t bytes) {
    delete[] heap_;
    heap_ = nullptr;
    size_ = 0;
    if (bytes > kInlineBytes) {
        heap_ = new (std::nothrow) char[bytes];
        if (heap_ == nullptr) return false;
    }
    if (bytes > 0) std::memcpy(heap_ != nullptr ? heap_ : inline_, data, bytes);
    size_ = bytes;
    return true;
}

bool CaptureList::push(CapturedLog* node) {
    CapturedLog* head = head_.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_acq_rel, std::memory_order_relaxed));
    return head == nullptr;
}

CapturedLog* CaptureList::takeAll() {
    CapturedLog* newestFirst = head_.exchange(nullptr, std::memory_order_acq_rel);
    CapturedLog* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
        CapturedLog* next = newestFirst->next;
        newestFirst->next = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    return oldestFirst;
}

void freeCaptured(CapturedLog* chain) {
    while (chain != nullptr) {
        CapturedLog* next = chain->next;
        delete chain;
        chain = next;
    }
}

size_t capturedBytes(const CapturedLog& node) {
    size_t bytes = sizeof(CapturedLog) + (node.message.size() > CapturedText::kInlineBytes ? node.message.size() : 0);
    for (const auto& field : node.fields) {
        bytes += 64 + field.first.capacity() + field.second.capacity() * sizeof(wchar_t);
    }
    for (const auto& field : node.record) {
        bytes += 64 + field.first.capacity() + field.second.capacity() * sizeof(wchar_t);
    }
    return bytes;
}

}  // namespace logger
}  // namespace gorse
