/*
 * Unit tests of the Base64 encoder, its length bound and readFileAsBase64. The encode() helper
 * gives the encoder a buffer of exactly base64EncodedLength() characters and keeps the length it
 * reports back. The file tests run in a ScopedTempRoot folder, so the files they write are removed
 * afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/text_convert.h"
#include "support/temp_root.h"

using namespace gorse::logger;
using gorse_test::ScopedTempRoot;
using gorse_test::writeBytes;

namespace {

std::string encode(const std::string& bytes) {
    // The capacity is the bound, not the exact size; the string is cut back to the written length.
    int capacity = base64EncodedLength(static_cast<int>(bytes.size()));
    std::string out(static_cast<size_t>(capacity), '\0');
    int written = capacity;
    EXPECT_TRUE(base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                             &out[0], &written));
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    // Index 0 gives 3, index 1 gives 10; since 7 is odd, any 256 consecutive indices yield every
    // byte value once.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

TEST(Base64, KnownVectors) {
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("M"), "TQ==");
    EXPECT_EQ(encode("Ma"), "TWE=");
    EXPECT_EQ(encode("Man"), "TWFu");
    EXPECT_EQ(encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

// Each 76-character line (19 groups from 57 bytes) is followed by CR LF, even at the end. So 57
// bytes give 78 characters, while 58 bytes add a padded group of 4 with no break after it.
TEST(Base64, LineBreaksFollowEvery76thCharacterOfTheFullGroups) {
    std::string line57 = encode(pattern(57)).substr(0, 76);
    struct {
        size_t bytes;
        size_t length;
        const char* shape;  // L = a 76-character line, n = CR LF, digits = a run of that many characters
    } cases[] = {{1, 4, "4"},     {3, 4, "4"},        {57, 78, "Ln"},     {58, 82, "Ln4"},
                 {60, 82, "Ln4"}, {114, 156, "LnLn"}, {115, 160, "LnLn4"}};
    for (const auto& c : cases) {
        std::string out = encode(pattern(c.bytes));
        EXPECT_EQ(out.size(), c.length) << c.bytes;
        size_t at = 0;
        for (const char* s = c.shape; *s; ++s) {
            if (*s == 'L') {
                EXPECT_EQ(out.substr(at, 76).find_first_of("\r\n"), std::string::npos) << c.bytes;
                at += 76;
            } else if (*s == 'n') {
                EXPECT_EQ(out.substr(at, 2), "\r\n") << c.bytes;
                at += 2;
            } else {
                at += static_cast<size_t>(*s - '0');
            }
        }
        EXPECT_EQ(at, out.size()) << c.bytes;
    }
    EXPECT_EQ(encode(pattern(58)).substr(0, 76), line57);
    std::string tail58 = encode(pattern(58)).substr(78);
    // One leftover byte encodes to two characters and two '=' of padding.
    EXPECT_EQ(tail58.substr(2), "==");
    std::string tail1 = encode(pattern(1));
    EXPECT_EQ(tail1.substr(2), "==");
}

TEST(Base64, EncodedLengthIsTheDocumentedBoundAndAlwaysSuffices) {
    struct {
        int n;
        int length;
    } table[] = {{0, 2}, {1, 6}, {2, 6}, {3, 6}, {57, 80}, {58, 84}, {8388608, 11479150}};
    // Every row fits 4*ceil(n/3) + 2*floor(n/57) + 2: 57 bytes give 76 + 2 + 2 = 80, and 8388608
    // bytes give 11184812 + 294336 + 2 = 11479150.
    for (const auto& c : table) EXPECT_EQ(base64EncodedLength(c.n), c.length) << c.n;
    for (int n = 0; n <= 400; ++n) {
        std::string bytes = pattern(static_cast<size_t>(n));
        int capacity = base64EncodedLength(n);
        std::string out(static_cast<size_t>(capacity), '\0');
        int written = capacity;
        ASSERT_TRUE(base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), n, &out[0], &written)) << n;
        EXPECT_LE(written, capacity) << n;
    }
    EXPECT_NO_THROW(base64EncodedLength(536870911));
    // The limit lies between these two counts; the larger one throws HResultError instead of
    // returning a length.
    EXPECT_THROW(base64EncodedLength(536870912), HResultError);
}

TEST(Base64, RefusesNullArgumentsAndShortBuffers) {
    unsigned char source[3] = {'M', 'a', 'n'};
    char dest[16] = {};
    int length = sizeof(dest);
    EXPECT_FALSE(base64Encode(nullptr, 3, dest, &length));
    EXPECT_FALSE(base64Encode(source, 3, nullptr, &length));
    EXPECT_FALSE(base64Encode(source, 3, dest, nullptr));
    length = base64EncodedLength(3) - 1;  // 5: enough for "TWFu" but below the bound
    // Refusal here shows the check compares against the bound, not against what the input actually
    // needs.
    EXPECT_FALSE(base64Encode(source, 3, dest, &length));
}

class ReadFileAsBase64 : public ::testing::Test {
protected:
    std::wstring path(const wchar_t* name) { return temp.folder() + L"\\" + name; }
    ScopedTempRoot temp;
};

TEST_F(ReadFileAsBase64, RefusesEmptyAndOversizedFiles) {
    // 8388609 is one byte over 8 MiB; both cases must fail with the size in the message and leave
    // the output string unchanged.
    struct {
        const wchar_t* name;
        size_t size;
        const char* error;
    } cases[] = {{L"empty.bin", 0, "Get file size(0) is failed."},
                 {L"over.bin", 8388609, "Get file size(8388609) is failed."}};
    for (const auto& c : cases) {
        ASSERT_TRUE(writeBytes(temp.folder() + L"\\" + c.name, std::string(c.size, 'z')));
        std::string base64 = "untouched";
        std::string error;
        EXPECT_FALSE(readFileAsBase64(path(c.name), base64, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(base64, "untouched");
    }
}

TEST_F(ReadFileAsBase64, AcceptsExactlyEightMebibytes) {
    std::string bytes = pattern(8388608);
    ASSERT_TRUE(writeBytes(temp.folder() + L"\\max.bin", bytes));
    std::string base64;
    std::string error;
    ASSERT_TRUE(readFileAsBase64(path(L"max.bin"), base64, error)) << error;
    // That is the bound minus 2: 2796203 groups give 11184812 characters, and 147168 full lines
    // add 294336 for their CR LF.
    EXPECT_EQ(base64.size(), 11479148u);
    EXPECT_EQ(base64, encode(bytes));
}

TEST_F(ReadFileAsBase64, SmallFileAndMissingFile) {
    ASSERT_TRUE(writeBytes(temp.folder() + L"\\man.bin", "Man"));
    std::string base64;
    std::string error;
    ASSERT_TRUE(readFileAsBase64(path(L"man.bin"), base64, error));
    EXPECT_EQ(base64, "TWFu");

    std::wstring missing = path(L"absent.bin");
    base64 = "untouched";
    EXPECT_FALSE(readFileAsBase64(missing, base64, error));
    // rfind at position 0 matches only a prefix, so the message must begin with the path as
    // wideToAcp converts it.
    EXPECT_EQ(error.rfind("Open file(" + wideToAcp(missing) + ") is failed", 0), 0u) << error;
    EXPECT_EQ(base64, "untouched");
}

}  // namespace
