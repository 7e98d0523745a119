// The library's operator new and delete: the C runtime's heap, except during the exit spill,
// which takes its memory from the exit arena (see exit_arena.h for why).
#include <cstdlib>
#include <new>

#include "platform/exit_arena.h"

namespace {

void* allocate(std::size_t size) {
    if (size == 0) size = 1;
    if (gorse::logger::exitArenaActive()) return gorse::logger::exitArenaAllocate(size);
    return std::malloc(size);
}

void* allocateOrThrow(std::size_t size) {
    for (;;) {
        if (void* p = allocate(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocateOrNull(std::size_t size) noexcept {
    try {
        return allocateOrThrow(size);
    } catch (...) {
        return nullptr;
    }
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // In the spill a block from before may be freed too: its heap's lock may be taken, and the
    // process is ending, so it is left.
    if (gorse::logger::exitArenaActive()) {
        gorse::logger::exitArenaRelease(p);
        return;
    }
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
