/*
 * Runs small JSON bodies through the reading of a policy request and checks the verdict and the
 * MD5 that come out. Two readers are compared: a scan that may decline to decide, and a parse with
 * Qt that sets the standard. The first table goes through both of them and through
 * ReadPolicyRequest, which callers use, so a body on which they disagree shows up at once. The
 * second table goes through ReadPolicyRequest alone, because its bodies repeat names in ways that
 * must be caught before Qt parses them.
 */
#include "PyloStoreService/PolicyRequest.h"
#include "support/ByLabel.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace zentorq::storeservice;
using Verdict = PolicyRequest::Verdict;
using namespace std::string_literals;

namespace {

// Also the result expected of each valid body. It is in lower case, so the UpperCaseMd5 row shows
// that the digest is normalised on reading.
const std::string kMd5 = "9e107d9d372bb6826bd81d3542a419d6";
// A bare member without braces, so that rows can place it before, after or between others. The
// tables are built from it at start-up, in the order of definition, so both strings have to stay
// above them.
const std::string kMd5Field = R"("md5":")" + kMd5 + R"(")";

// Takes the value as raw JSON, quotes included, so a row can also pass something other than a
// string: "1" gives a body ending in "name":1}.
std::string WithName(const std::string& nameJson) { return "{" + kMd5Field + R"(,"name":)" + nameJson + "}"; }

// Nested(2) is "[[]]". Depth 1000 stays under Qt's limit with the enclosing object counted in, and
// 1100 goes past it.
std::string Nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

// Scan means the scan gives a verdict by itself; Qt means it returns nothing and leaves the body
// to the parser.
enum class Reader { Scan, Qt }; // which one decides

struct BodyCase {
    const char* label;
    // A std::string, because one body contains a zero byte; its row uses an s literal so that the
    // text is not cut off there.
    std::string body;
    Verdict verdict;
    // Checked for the first table only. The test of repeated names does not look at it.
    Reader reader;
};

// Prints the label alone, which keeps bodies with control characters and broken UTF-8 out of the
// test output.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.label; }

// What QJsonDocument::fromJson made of each body, and so what the service
// has always answered; the scan must agree wherever it decides.
const BodyCase kCases[] = {
    {"Plain", WithName(R"("drawing-1.dwg")"), Verdict::Valid, Reader::Scan},
    {"UpperCaseMd5", R"({"md5":"9E107D9D372BB6826BD81D3542A419D6","name":"a"})", Verdict::Valid, Reader::Scan},
    {"NameFirstAndOtherMembers", R"({"name":"a","size":"3",)" + kMd5Field + R"(,"":""})", Verdict::Valid, Reader::Scan},
    {"BlanksQtSkips", " \t\r\n{ " + kMd5Field + " ,\n\t\"name\" :\r\"a\" }\n ", Verdict::Valid, Reader::Scan},
    {"ByteOrderMark", "\xEF\xBB\xBF" + WithName(R"("a")"), Verdict::Valid, Reader::Scan},
    {"ByteOrderMarkAlone", "\xEF\xBB\xBF", Verdict::NotAnObject, Reader::Scan},
    {"ByteOrderMarkBeforeEmptyObject", "\xEF\xBB\xBF{}", Verdict::InvalidMd5, Reader::Scan},
    {"FormFeedIsNoBlank", "\f" + WithName(R"("a")"), Verdict::NotAnObject, Reader::Scan},
    {"Empty", "", Verdict::NotAnObject, Reader::Scan},
    {"Blanks", " \n", Verdict::NotAnObject, Reader::Scan},
    {"EmptyObject", "{}", Verdict::InvalidMd5, Reader::Scan},
    {"Array", "[" + WithName(R"("a")") + "]", Verdict::NotAnObject, Reader::Scan},
    {"TopLevelString", R"("a")", Verdict::NotAnObject, Reader::Scan},
    {"TrailingComma", "{" + kMd5Field + R"(,"name":"a",})", Verdict::NotAnObject, Reader::Scan},
    {"LeadingComma", R"({,"name":"a"})", Verdict::NotAnObject, Reader::Scan},
    {"NoColon", "{" + kMd5Field + R"(,"name" "a"})", Verdict::NotAnObject, Reader::Scan},
    {"NoComma", "{" + kMd5Field + R"( "name":"a"})", Verdict::NotAnObject, Reader::Scan},
    {"NoValue", R"({"md5":})", Verdict::NotAnObject, Reader::Scan},
    {"CommaForValue", R"({"md5":,"name":"a"})", Verdict::NotAnObject, Reader::Scan},
    {"Unclosed", "{" + kMd5Field + R"(,"name":"a")", Verdict::NotAnObject, Reader::Scan},
    {"UnterminatedString", R"({"md5":"9e10)", Verdict::NotAnObject, Reader::Scan},
    {"GarbageAfter", WithName(R"("a")") + "x", Verdict::NotAnObject, Reader::Scan},
    {"SecondObject", WithName(R"("a")") + "{}", Verdict::NotAnObject, Reader::Scan},
    {"NoMd5", R"({"name":"a"})", Verdict::InvalidMd5, Reader::Scan},
    {"OtherCaseKey", R"({"MD5":")" + kMd5 + R"(","name":"a"})", Verdict::InvalidMd5, Reader::Scan},
    {"Md5Short", R"({"md5":"9e107d","name":"a"})", Verdict::InvalidMd5, Reader::Scan},
    {"Md5NotHex", R"({"md5":"9e107d9d372bb6826bd81d3542a419dg","name":"a"})", Verdict::InvalidMd5, Reader::Scan},
    {"Md5Padded", R"({"md5":" 9e107d9d372bb6826bd81d3542a419d6","name":"a"})", Verdict::InvalidMd5, Reader::Scan},
    {"NoName", "{" + kMd5Field + "}", Verdict::InvalidName, Reader::Scan},
    {"NameEmpty", WithName(R"("")"), Verdict::InvalidName, Reader::Scan},
    {"NameUtf8", WithName("\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""), Verdict::Valid, Reader::Scan},
    {"NameNonCharacter", WithName("\"\xEF\xBF\xBE\""), Verdict::Valid, Reader::Scan},
    {"NameRawControlCharacters", WithName("\"a\t\x01\0b\""s), Verdict::Valid, Reader::Scan},
    {"NameOverlong", WithName("\"\xC0\xAF\""), Verdict::NotAnObject, Reader::Scan},
    {"NameStrayContinuation", WithName("\"\x80\""), Verdict::NotAnObject, Reader::Scan},
    {"NameSurrogate", WithName("\"\xED\xA0\x80\""), Verdict::NotAnObject, Reader::Scan},
    {"NamePastU10FFFF", WithName("\"\xF4\x90\x80\x80\""), Verdict::NotAnObject, Reader::Scan},
    {"NameCutSequence", WithName("\"\xE2\x82\""), Verdict::NotAnObject, Reader::Scan},
    {"NameLeadF5", WithName("\"\xF5\x80\x80\x80\""), Verdict::NotAnObject, Reader::Scan},
    {"BadUtf8InOtherMember",
     R"({"x":")"
     "\xFF"
     R"(",)" +
         kMd5Field + R"(,"name":"a"})",
     Verdict::NotAnObject, Reader::Scan},
    // Left to Qt: escapes, values other than strings, repeated keys.
    {"NameEscaped", WithName(R"("\u00e9")"), Verdict::Valid, Reader::Qt},
    {"NameUnknownEscape", WithName(R"("\x")"), Verdict::Valid, Reader::Qt}, // Qt takes \x for x
    {"NameBadUnicodeEscape", WithName(R"("\u12")"), Verdict::NotAnObject, Reader::Qt},
    {"NameLoneSurrogateEscape", WithName(R"("\ud800")"), Verdict::Valid, Reader::Qt},
    {"Md5Escaped", R"({"md5":"\u0039e107d9d372bb6826bd81d3542a419d6","name":"a"})", Verdict::Valid, Reader::Qt},
    {"KeyEscaped", R"({"\u006dd5":")" + kMd5 + R"(","name":"a"})", Verdict::Valid, Reader::Qt},
    {"Md5Number", R"({"md5":12,"name":"a"})", Verdict::InvalidMd5, Reader::Qt},
    {"Md5Null", R"({"md5":null,"name":"a"})", Verdict::InvalidMd5, Reader::Qt},
    {"Md5BadNumber", R"({"md5":-,"name":"a"})", Verdict::NotAnObject, Reader::Qt},
    {"NameNumber", WithName("1"), Verdict::InvalidName, Reader::Qt},
    {"NameTrue", WithName("true"), Verdict::InvalidName, Reader::Qt},
    {"NameArray", WithName(R"(["a"])"), Verdict::InvalidName, Reader::Qt},
    {"NameObject", WithName(R"({"a":"b"})"), Verdict::InvalidName, Reader::Qt},
    {"NameNestedDeep", WithName(Nested(1000)), Verdict::InvalidName, Reader::Qt},
    {"NameNestedTooDeep", WithName(Nested(1100)), Verdict::NotAnObject, Reader::Qt}, // Qt stops at 1024
    {"Md5AfterByteOrderMark", "{\"md5\":\"\xEF\xBB\xBF" + kMd5 + R"(","name":"a"})", Verdict::Valid,
     Reader::Qt}, // Qt's UTF-8 decoding drops it
    {"NameOnlyByteOrderMark", WithName("\"\xEF\xBB\xBF\""), Verdict::InvalidName, Reader::Qt},
    {"NameInnerByteOrderMark", WithName("\"a\xEF\xBB\xBF\""), Verdict::Valid, Reader::Scan},
    {"OtherMemberNumber", "{" + kMd5Field + R"(,"size":3,"name":"a"})", Verdict::Valid, Reader::Qt},
    {"Md5Twice", R"({"md5":"bad",)" + kMd5Field + R"(,"name":"a"})", Verdict::Valid, Reader::Qt},
    {"NameTwice", "{" + kMd5Field + R"(,"name":"a","name":""})", Verdict::InvalidName, Reader::Qt},
};

class PolicyBody : public ::testing::TestWithParam<BodyCase> {};

// Qt's verdict is checked against the table first, so a change in Qt's own behaviour is told apart
// from a fault in the scan.
TEST_P(PolicyBody, IsJudgedAsQtReadsIt)
{
    const BodyCase& c = GetParam();
    const PolicyRequest qt = detail::ParsePolicyRequestWithQt(c.body);
    EXPECT_EQ(qt.verdict, c.verdict);
    const std::optional<PolicyRequest> scanned = detail::ScanPolicyRequest(c.body);
    // Holds in both directions: the scan must decide the simple bodies, and it must hold back
    // where only Qt knows the outcome. In Md5Twice, for instance, the later of two values counts,
    // and a scan that judged the first would wrongly refuse it.
    EXPECT_EQ(scanned.has_value(), c.reader == Reader::Scan);
    if (scanned) {
        EXPECT_EQ(scanned->verdict, qt.verdict);
        EXPECT_EQ(scanned->md5, qt.md5);
    }
    // The same verdict has to come out of the public entry point, whichever reader decided.
    const PolicyRequest read = ReadPolicyRequest(c.body);
    EXPECT_EQ(read.verdict, c.verdict);
    // The digest is handed out only with a valid verdict. A body with a good MD5 but an empty name
    // still yields an empty string.
    EXPECT_EQ(read.md5, c.verdict == Verdict::Valid ? kMd5 : "");
}

INSTANTIATE_TEST_SUITE_P(Bodies, PolicyBody, ::testing::ValuesIn(kCases), zentorq::test::ByLabel());

// Qt leaks the object or array a repeated name replaces: such a body is
// refused before Qt reads it (LeakSanitizer, in the asan preset, reports it
// otherwise), malformed ones stay malformed, and repeated plain values are
// read as before.
const BodyCase kRepeatCases[] = {
    {"ArrayThenString", "{" + kMd5Field + R"(,"name":"a","x":[1],"x":"y"})", Verdict::RepeatedName, Reader::Qt},
    {"StringThenObject", "{" + kMd5Field + R"(,"name":"a","x":"y","x":{"z":1}})", Verdict::RepeatedName, Reader::Qt},
    {"NameAsArrayThenString", "{" + kMd5Field + R"(,"name":["a"],"name":"a"})", Verdict::RepeatedName, Reader::Qt},
    {"InANestedObject", "{" + kMd5Field + R"(,"name":"a","o":{"x":[],"x":[]}})", Verdict::RepeatedName, Reader::Qt},
    {"MalformedWithRepeats", "{" + kMd5Field + R"(,"x":[1],"x":"y",})", Verdict::NotAnObject, Reader::Qt},
    {"PlainValuesRepeated", "{" + kMd5Field + R"(,"name":"a","x":1,"x":2})", Verdict::Valid, Reader::Qt},
};

class RepeatedNameBody : public ::testing::TestWithParam<BodyCase> {};

// Calls ReadPolicyRequest alone: handing these bodies straight to the Qt parser, as the test above
// does, would cause the very leak that the refusal prevents.
TEST_P(RepeatedNameBody, NeverReachesQtWhereItWouldLeak)
{
    const BodyCase& c = GetParam();
    const PolicyRequest read = ReadPolicyRequest(c.body);
    // RepeatedName is kept for well-formed bodies in which an array or object is among the
    // repeated values. With a stray comma the body is NotAnObject, and "x":1 followed by "x":2
    // stays valid.
    EXPECT_EQ(read.verdict, c.verdict);
    EXPECT_EQ(read.md5, c.verdict == Verdict::Valid ? kMd5 : "");
}

INSTANTIATE_TEST_SUITE_P(Bodies, RepeatedNameBody, ::testing::ValuesIn(kRepeatCases), zentorq::test::ByLabel());

} // namespace
