// Memory for the exit spill, apart from the C runtime's heap.
//
// At process exit the system ends every other thread wherever it is, and a host thread ended in
// the middle of malloc or free leaves the runtime heap's lock taken. Windows ends a process whose
// exit then waits for such a lock; Wine waits for ever, and the host hung on its way out at the
// spill's first allocation (a host logging from several threads when it returned from main, about
// one exit in ten). Once the spill enters the arena, the library's operator new takes memory from
// a region of its own (reserved at entry, committed as needed, size classes with free lists; the
// spill is the only thread left), and operator delete returns arena blocks to it and leaves alone
// what came from the heap before.
#pragma once

#include <cstddef>

namespace gorse {
namespace logger {

// From now on operator new and delete use the arena. Exit spill only (one thread left, for good).
void enterExitArena();
// True once the spill entered the arena.
bool exitArenaActive();
// A block of at least size bytes; null when the arena cannot give one.
void* exitArenaAllocate(std::size_t size);
// Takes back a block of exitArenaAllocate; anything else is left as it is.
void exitArenaRelease(void* block);

}  // namespace logger
}  // namespace gorse
