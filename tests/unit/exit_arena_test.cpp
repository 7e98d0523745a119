// The exit spill's memory: blocks that do not overlap, are aligned, come back for reuse, and a
// pointer the arena did not give out is left alone. (Entering the arena here changes nothing
// else: this program's operator new is the runtime's.)
#include "platform/exit_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace gorse {
namespace logger {
namespace {

TEST(ExitArena, GivesAlignedSeparateBlocksAndReusesWhatComesBack) {
    enterExitArena();
    ASSERT_TRUE(exitArenaActive());
    struct Case {
        size_t size;
    };
    const Case cases[] = {{1}, {16}, {17}, {100}, {4096}, {1 << 20}, {(size_t(1) << 20) * 40}};
    std::vector<char*> blocks;
    for (const Case& c : cases) {
        char* p = static_cast<char*>(exitArenaAllocate(c.size));
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << c.size;
        std::memset(p, static_cast<int>(blocks.size() + 1), c.size);
        blocks.push_back(p);
    }
    // Each block kept what was written to it: none overlaps another.
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i][0], static_cast<char>(i + 1));
        EXPECT_EQ(blocks[i][cases[i].size - 1], static_cast<char>(i + 1));
    }
    // A block given back is given out again for a request of its size class, not carved anew:
    // the spill frees per record, and its memory stays that of a bulk or two.
    exitArenaRelease(blocks[3]);
    EXPECT_EQ(exitArenaAllocate(90), blocks[3]);
    for (int round = 0; round < 100000; ++round) {
        void* p = exitArenaAllocate(300);
        ASSERT_NE(p, nullptr);
        exitArenaRelease(p);
    }
    // Not the arena's (the heap's, from before the exit): left as it is; null is nothing.
    void* foreign = std::malloc(64);
    exitArenaRelease(foreign);
    exitArenaRelease(nullptr);
    std::free(foreign);
    // More than the arena holds: null, not a crash.
    EXPECT_EQ(exitArenaAllocate(SIZE_MAX / 2), nullptr);
}

}  // namespace
}  // namespace logger
}  // namespace gorse
