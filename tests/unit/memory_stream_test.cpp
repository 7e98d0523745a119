/*
 * Tests GorseMemoryStream, a byte buffer with a cursor. It starts in an inline block of 4096
 * bytes, moves to a heap block when it needs more, and can borrow an outside buffer. Seek and
 * reserve are table-driven, and each row's name becomes its test name. Other tests cover reads and
 * writes across growth, overwrites, bad arguments, and the return from a borrowed buffer.
 */
#include "platform/memory_stream.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace gorse {
namespace logger {
namespace {

// A stream holding `size` bytes 0, 1, 2, ... with the cursor at `position`.
void fill(GorseMemoryStream& stream, int32_t size, int32_t position) {
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    if (size > 0) {
        ASSERT_EQ(stream.write(bytes.data(), size), size);
    }
    // fill must leave the cursor exactly at position, so this seek has to succeed.
    ASSERT_TRUE(stream.seek(position, 0));
}

// Origin 0 counts from the start, 1 from the cursor and 2 from the end; the rows also give the
// expected result, cursor and size.
struct SeekCase {
    const char* name;
    int32_t size;
    int32_t position;
    int32_t offset;
    int32_t origin;
    bool accepted;
    int32_t newPosition;
    int32_t newSize;
};

// Shown by CTest after the test name.
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class SeekTest : public ::testing::TestWithParam<SeekCase> {};

TEST_P(SeekTest, MovesOnlyInsideTheCapacity) {
    const SeekCase& c = GetParam();
    GorseMemoryStream stream;
    fill(stream, c.size, c.position);
    EXPECT_EQ(stream.seek(c.offset, c.origin), c.accepted);
    EXPECT_EQ(stream.position(), c.newPosition);
    EXPECT_EQ(stream.size(), c.newSize);
}

// The target must lie in 0..4095 of the inline capacity. Seeking past the size but inside that
// range extends the size, so 0 to 100 gives size 100. A target of 4096 is refused, and so is 10 +
// 4086 from the end. Refused seeks keep cursor and size, and INT_MAX from cursor 4 is refused
// rather than wrapping. An unknown origin returns true but moves nothing.
INSTANTIATE_TEST_SUITE_P(Table, SeekTest,
                         ::testing::Values(SeekCase{"StartToMiddle", 10, 0, 5, 0, true, 5, 10},
                                           SeekCase{"EndOfTenBytes", 10, 3, 0, 2, true, 10, 10},
                                           SeekCase{"FromCursorBack", 10, 8, -3, 1, true, 5, 10},
                                           SeekCase{"PastEndExtendsSize", 10, 0, 100, 0, true, 100, 100},
                                           SeekCase{"LastByteOfCapacity", 0, 0, 4095, 0, true, 4095, 4095},
                                           SeekCase{"ExactlyCapacityRefused", 0, 0, 4096, 0, false, 0, 0},
                                           SeekCase{"EndPlusRestOfCapacityRefused", 10, 2, 4086, 2, false, 2, 10},
                                           SeekCase{"NegativeRefused", 10, 4, -1, 0, false, 4, 10},
                                           SeekCase{"BeforeStartFromCursorRefused", 10, 4, -5, 1, false, 4, 10},
                                           SeekCase{"HugeOffsetDoesNotWrap", 10, 4, INT_MAX, 1, false, 4, 10},
                                           SeekCase{"UnknownOriginKeepsCursor", 10, 4, 7, 3, true, 4, 10}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

struct ReserveCase {
    const char* name;
    int32_t required;
    int32_t capacity;
    bool moved;  // left the inline block
};

// Shown by CTest after the test name.
void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.name; }

class ReserveTest : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(ReserveTest, GrowsToTheNextMultipleAboveTheNeedAndKeepsTheBytes) {
    const ReserveCase& c = GetParam();
    GorseMemoryStream stream;
    const std::string text = "valid bytes move along";
    stream.write(text.data(), static_cast<int32_t>(text.size()));
    ASSERT_NE(stream.reserve(c.required), nullptr);
    EXPECT_EQ(stream.capacity(), c.capacity);
    EXPECT_EQ(!stream.isInline(), c.moved);
    EXPECT_EQ(stream.text(), text);
}

// Up to 4096 the inline block is kept. Beyond it, capacity becomes the next multiple of 4096
// strictly above the need: 4097 gives 8192, 8192 gives 12288, and 1000000 gives 245 × 4096 =
// 1003520.
INSTANTIATE_TEST_SUITE_P(
    Table, ReserveTest,
    ::testing::Values(ReserveCase{"Zero", 0, 4096, false}, ReserveCase{"WithinInline", 4096, 4096, false},
                      ReserveCase{"OneMore", 4097, 8192, true},
                      ReserveCase{"ExactMultipleGoesOneStepAbove", 8192, 12288, true},
                      ReserveCase{"TenThousand", 10000, 12288, true}, ReserveCase{"Large", 1000000, 1003520, true}),
    [](const ::testing::TestParamInfo<ReserveCase>& info) { return std::string(info.param.name); });

// The next multiple above INT_MAX does not fit an int32_t, so reserve returns nullptr and keeps
// the inline block.
TEST(MemoryStreamTest, ReserveRefusesWhatCannotBeAddressed) {
    GorseMemoryStream stream;
    EXPECT_EQ(stream.reserve(INT_MAX), nullptr);
    EXPECT_EQ(stream.capacity(), 4096);
    EXPECT_TRUE(stream.isInline());
}

// Two 3000-byte writes pass 4096, so the second moves the data to 8192 bytes, the next multiple
// above 6000. A 20-byte read from 2990 spans the join of the two copies.
TEST(MemoryStreamTest, WriteAndReadAcrossGrowth) {
    GorseMemoryStream stream;
    std::string big;
    for (int i = 0; i < 3000; ++i) big += static_cast<char>('a' + i % 26);
    ASSERT_EQ(stream.write(big.data(), 3000), 3000);
    ASSERT_EQ(stream.write(big.data(), 3000), 3000);  // crosses the inline block
    EXPECT_EQ(stream.size(), 6000);
    EXPECT_EQ(stream.capacity(), 8192);
    EXPECT_EQ(stream.text(), big + big);

    ASSERT_TRUE(stream.seek(2990, 0));
    char out[32] = {};
    EXPECT_EQ(stream.read(out, 20), 20);
    EXPECT_EQ(std::string(out, 20), big.substr(2990, 10) + big.substr(0, 10));
    EXPECT_EQ(stream.position(), 3010);

    // Reads stop at the valid bytes, not at the capacity.
    ASSERT_TRUE(stream.seek(-4, 2));
    // Seeking -4 from the end leaves four valid bytes, so the first read returns 4 and the next
    // returns 0.
    EXPECT_EQ(stream.read(out, 32), 4);
    EXPECT_EQ(stream.read(out, 32), 0);
}

TEST(MemoryStreamTest, OverwriteInsideKeepsSize) {
    GorseMemoryStream stream;
    stream.write("hello world", 11);
    ASSERT_TRUE(stream.seek(0, 0));
    // Writing inside the valid bytes overwrites in place without changing the size.
    stream.write("J", 1);
    EXPECT_EQ(stream.text(), "Jello world");
    EXPECT_EQ(stream.size(), 11);
}

// A null pointer or a non-positive count makes write and read return 0, and the refused read
// leaves the cursor at 0.
TEST(MemoryStreamTest, BadArgumentsWriteAndReadNothing) {
    GorseMemoryStream stream;
    EXPECT_EQ(stream.write(nullptr, 5), 0);
    EXPECT_EQ(stream.write("abc", -1), 0);
    EXPECT_EQ(stream.write("abc", 0), 0);
    EXPECT_EQ(stream.size(), 0);
    stream.write("abc", 3);
    ASSERT_TRUE(stream.seek(0, 0));
    EXPECT_EQ(stream.read(nullptr, 3), 0);
    char out[4];
    EXPECT_EQ(stream.read(out, -2), 0);
    EXPECT_EQ(stream.position(), 0);
}

// A borrowed buffer is never grown. reserve returns it up to 8 bytes and nullptr above that, and a
// write past its end writes nothing, leaving the last byte h. restoreOwnBuffer gives back an empty
// inline block of 4096 bytes, not the earlier heap block.
TEST(MemoryStreamTest, BorrowedBufferIsNeverGrownAndOwnBufferComesBack) {
    unsigned char outside[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    GorseMemoryStream stream;
    stream.write(std::string(5000, 'x').data(), 5000);  // own heap block first
    stream.borrow(outside, 8);
    EXPECT_TRUE(stream.isExternal());
    EXPECT_EQ(stream.text(), "abcdefgh");
    EXPECT_EQ(stream.reserve(8), outside);
    EXPECT_EQ(stream.reserve(9), nullptr);
    ASSERT_TRUE(stream.seek(7, 0));
    EXPECT_EQ(stream.write("zz", 2), 0);
    EXPECT_EQ(outside[7], 'h');

    stream.restoreOwnBuffer();
    EXPECT_FALSE(stream.isExternal());
    EXPECT_TRUE(stream.isInline());
    EXPECT_EQ(stream.size(), 0);
    EXPECT_EQ(stream.capacity(), 4096);
    EXPECT_EQ(stream.write("ok", 2), 2);
    EXPECT_EQ(stream.text(), "ok");
}

}  // namespace
}  // namespace logger
}  // namespace gorse
