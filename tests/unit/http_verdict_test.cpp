// The pure parts of the HTTP client: answer verdicts and result mapping.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/http_client.h"
#include "record/collector_post.h"

namespace gorse {
namespace logger {
namespace {

// One row of the verdict table. The same answer text is fed to both checks, so each row pins how
// the bulk check and the error-body check differ on one input.
struct VerdictCase {
    const char* name;
    std::string text;
    bool bulk;   // checkBulkResponse, for a 200 answer
    bool error;  // isErrorBodySuccessful, for a non-200 answer
};

// Shown by CTest after the test name.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

// Both checks are pure functions of the text, so no exchange or server is needed; a row fails if
// either verdict differs from the table.
TEST_P(VerdictTest, JudgesTheAnswerBody) {
    const VerdictCase& c = GetParam();
    EXPECT_EQ(checkBulkResponse(c.text), c.bulk);
    EXPECT_EQ(isErrorBodySuccessful(c.text), c.error);
}

// Text that does not parse as JSON passes the bulk check and fails the error check, and so does
// the 5000-deep array beyond the reader's nesting limit. In these rows, parsed JSON needs a
// boolean true header.isSuccessful for either check to pass. The bulk check also refuses a
// non-object body or a resultList element that is not an object, though elements that report
// failure still count as delivered. The error check ignores the body but refuses a resultCode
// given as text.
INSTANTIATE_TEST_SUITE_P(
    Table, VerdictTest,
    ::testing::Values(
        VerdictCase{"Empty", "", true, false}, VerdictCase{"PlainText", "stored, thanks", true, false},
        VerdictCase{"HtmlPage", "<html><body>OK</body></html>", true, false},
        VerdictCase{"Success", R"({"header":{"isSuccessful":true,"resultCode":0,"resultMessage":"SUCCESS"}})", true,
                    true},
        VerdictCase{"Failure", R"({"header":{"isSuccessful":false,"resultCode":9,"resultMessage":"no"}})", false,
                    false},
        VerdictCase{"NoHeader", R"({"body":{}})", false, false}, VerdictCase{"JsonNull", "null", false, false},
        VerdictCase{"ElementsRefusedStillDelivered",
                    R"({"header":{"isSuccessful":true},"body":{"data":{"total":2,"errors":2,)"
                    R"("resultList":[{"isSuccessful":false},{"isSuccessful":false}]}}})",
                    true, true},
        VerdictCase{"ElementThatIsANumber",
                    R"({"header":{"isSuccessful":true},"body":{"data":{"resultList":[{"isSuccessful":true},3]}}})",
                    false, true},
        VerdictCase{"ResultListNotAnArray", R"({"header":{"isSuccessful":true},"body":{"data":{"resultList":5}}})",
                    true, true},
        VerdictCase{"BodyIsAString", R"({"header":{"isSuccessful":true},"body":"x"})", false, true},
        VerdictCase{"HeaderIsAnArray", R"({"header":[true]})", false, false},
        VerdictCase{"RootIsAnArray", R"([{"header":{"isSuccessful":true}}])", false, false},
        VerdictCase{"IsSuccessfulAsText", R"({"header":{"isSuccessful":"true"}})", false, false},
        VerdictCase{"ResultCodeAsText", R"({"header":{"isSuccessful":true,"resultCode":"0"}})", true, false},
        VerdictCase{"FailureWithObjectMessage", R"({"header":{"isSuccessful":false,"resultMessage":{}}})", false,
                    false},
        VerdictCase{"NestingBeyondTheReaderLimit", std::string(5000, '[') + std::string(5000, ']'), true, false}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// One row of the mapping table: the exchange's own result, the HTTP status it saw, and the result
// mapExchangeResult must return.
struct MappingCase {
    const char* name;
    HRESULT result;
    uint32_t status;
    HRESULT expected;
};

// Shown by CTest after the test name.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, MapsStatusToResult) {
    const MappingCase& c = GetParam();
    EXPECT_EQ(mapExchangeResult(c.result, c.status), c.expected);
}

// A 200 status leaves the given result as it is, even a failure from reading the body. 404 and 409
// become Win32-style codes; 404 gives the same value as hresultFromWin32(2). Other statuses fall
// back to E_FAIL. A status with both bit 31 and bit 29 set is returned as the result itself, while
// bit 31 alone falls back to E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Table, MappingTest,
    ::testing::Values(MappingCase{"Ok", S_OK, 200, S_OK},
                      MappingCase{"NotFound", E_FAIL, 404, static_cast<HRESULT>(0x80070002)},
                      MappingCase{"Conflict", E_FAIL, 409, static_cast<HRESULT>(0x800700B7)},
                      MappingCase{"Unavailable", E_FAIL, 503, E_FAIL},
                      MappingCase{"NoAnswer", static_cast<HRESULT>(0x80072EFD), 500, E_FAIL},
                      MappingCase{"StatusWithHighBitsPassesThrough", E_FAIL, 0xA0000001u,
                                  static_cast<HRESULT>(0xA0000001u)},
                      MappingCase{"OnlyOneHighBitIsNotEnough", E_FAIL, 0x80000001u, E_FAIL},
                      MappingCase{"BodyReadFailureAfter200Unchanged", static_cast<HRESULT>(0x80072EFE), 200,
                                  static_cast<HRESULT>(0x80072EFE)}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

// Zero stays zero, and a small Win32 code gets the 0x8007 high word, so 2 becomes 0x80070002. A
// value whose top bit is already set, such as 0x80004005, is returned unchanged.
TEST(HttpClientPureTest, HresultFromWin32) {
    EXPECT_EQ(hresultFromWin32(0), 0);
    EXPECT_EQ(hresultFromWin32(2), static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(hresultFromWin32(12029), static_cast<HRESULT>(0x80072EFD));
    EXPECT_EQ(hresultFromWin32(0x80004005u), static_cast<HRESULT>(0x80004005u));
}

// onError replaces errorText with each body it receives rather than appending, so an empty body on
// the second call clears the text left by the first.
TEST(HttpClientPureTest, ErrorCallbackKeepsTheLastBody) {
    GorseRequest request;
    GorseMemoryStream body;
    body.write("first", 5);
    request.onError(503, body, nullptr);
    EXPECT_EQ(request.errorText, "first");
    GorseMemoryStream empty;
    request.onError(404, empty, nullptr);
    EXPECT_EQ(request.errorText, "");
}

// A fresh exchange starts with status 500, the same status the NoAnswer mapping row pairs with a
// failed transfer. Its handles and callback start null, and the two request flag constants are
// pinned to their exact bit values.
TEST(HttpClientPureTest, ExchangeStartsWithTheFixedValues) {
    HttpExchange exchange;
    EXPECT_EQ(exchange.status, 500u);
    EXPECT_EQ(std::wstring(exchange.headers), L"Content-Type: application/json");
    EXPECT_EQ(std::wstring(exchange.userAgent),
              L"Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              L"Chrome/63.0.3239.132 Safari/537.36 RimuCloudSDK");
    EXPECT_EQ(exchange.internetHandle, nullptr);
    EXPECT_EQ(exchange.response, nullptr);
    EXPECT_EQ(exchange.errorCallback, nullptr);
    EXPECT_EQ(kPostFlags, 0x80800200u);
    EXPECT_EQ(kGetFlags, 0x80000200u);
}

}  // namespace
}  // namespace logger
}  // namespace gorse
