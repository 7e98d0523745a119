// Unbounded recursion for the stack overflow programs. Each frame keeps a buffer that the
// compiler can neither drop nor turn into a loop.
#pragma once

namespace gorse_crash_test {

extern volatile bool g_stopRecursion;  // never set: the recursion ends only in an overflow

__attribute__((noinline)) inline int recurse(volatile char* previous, int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    frame[511] = previous != nullptr ? previous[0] : 0;
    if (g_stopRecursion) return frame[0];
    return recurse(frame, depth + 1) + frame[1];
}

}  // namespace gorse_crash_test
