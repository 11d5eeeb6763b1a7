// The token never reaches a log line, nor does a long piece of it, and redacting
// it always ends: whatever the token, even one that the replacement itself contains.

#include "ServiceFixture.h"

#include "PyloStoreService/ServiceContext.h"

#include <QTemporaryDir>
#include <QTest>

namespace zentorq::test {
namespace {

struct RedactionCase {
    const char* token;
    const char* path;
    const char* logged;
};

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

// As the log shows it: the line is escaped after the redaction.
TEST_P(Redaction, MasksEveryStretchOnce)
{
    const storeservice::TokenMask mask{std::string(GetParam().token)};
    EXPECT_EQ(storeservice::EscapedLogText(storeservice::LoggedPath(GetParam().path, mask)), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, Redaction,
    ::testing::Values(RedactionCase{"t", "/api/stores/t", "/api/s[redacted]ores/[redacted]"},
                      // Touching or overlapping occurrences are one stretch.
                      RedactionCase{"e", "/x?e=ee", "/x?[redacted]=[redacted]"},
                      RedactionCase{"d", "/dd", "/[redacted]"}, RedactionCase{"aa", "/aaa", "/[redacted]"},
                      RedactionCase{"aa", "/aba", "/aba"}, RedactionCase{"[", "/[", "/[redacted]"},
                      RedactionCase{"]", "/a]", "/a[redacted]"},
                      RedactionCase{"redacted", "/redactedredacted", "/[redacted]"},
                      RedactionCase{"redacted", "/redacte", "/redacte"},
                      RedactionCase{"[redacted]", "/[redacted]/x", "/[redacted]/x"},
                      RedactionCase{"svc-token-7f3a9c1e", "/a/svc-token-7f3a9c1e?t=svc-token-7f3a9c1e",
                                    "/a/[redacted]?t=[redacted]"},
                      // Pieces of eight bytes and more, wherever they stand.
                      RedactionCase{"svc-token-7f3a9c1e", "/a/svc-token-7f3a9c1?x=1", "/a/[redacted]?x=1"},
                      RedactionCase{"svc-token-7f3a9c1e", "/vc-token/7f3a9c1e", "/[redacted]/[redacted]"},
                      RedactionCase{"svc-token-7f3a9c1e", "/c1e7f3a9c1esvc-token-", "/c1e[redacted]"},
                      RedactionCase{"svc-token-7f3a9c1e", "/svc-tok/n-7f3a9", "/svc-tok/n-7f3a9"},
                      RedactionCase{"svc-token-7f3a9c1e", "token-7f", "[redacted]"},
                      RedactionCase{"t", "/a\x01t\x7f", "/a\\x01[redacted]\\x7f"}, RedactionCase{"t", "", "-"},
                      RedactionCase{"", "/t", "/t"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A long path is cut after the redaction: a token past the cut is gone, one before it masked.
TEST(LoggedPath, IsCutAfterItsBound)
{
    const std::string token = "svc-token-7f3a9c1e";
    const storeservice::TokenMask mask(token);
    const std::string logged = storeservice::LoggedPath("/a/" + token + std::string(15000, 'x') + token, mask);
    EXPECT_EQ(logged, "/a/[redacted]" + std::string(storeservice::kMaxLoggedPath - 13, 'x') + "...");
    EXPECT_EQ(storeservice::LoggedPath(std::string(storeservice::kMaxLoggedPath, 'p'), mask),
              std::string(storeservice::kMaxLoggedPath, 'p'));
    // Never inside a character: half of it would be logged as bytes that are not UTF-8.
    EXPECT_EQ(storeservice::LoggedPath(std::string(storeservice::kMaxLoggedPath - 1, 'p') + "\xc3\x9f", mask),
              std::string(storeservice::kMaxLoggedPath - 1, 'p') + "...");
}

// Appended to a line already begun (the request line's path after its method): the
// redaction, the masks and the cut work on the path alone.
TEST(LoggedPath, AppendedAfterTextWorksOnThePathAlone)
{
    const std::string token = "svc-token-7f3a9c1e";
    const storeservice::TokenMask mask(token);
    const std::string begun(600, 'm');
    std::string line = begun;
    storeservice::AppendLoggedPath(line, "/a\x01" + token + std::string(600, 'p'), mask);
    EXPECT_EQ(storeservice::EscapedLogText(line),
              begun + "/a\\x01[redacted]" + std::string(storeservice::kMaxLoggedPath - 13, 'p') + "...");
    line = "POST ";
    storeservice::AppendLoggedPath(line, "", mask);
    EXPECT_EQ(line, "POST -");
}

// A line past the log's bound is cut between two units, never inside an escape or a character.
TEST(EscapedLogText, IsCutBetweenUnits)
{
    struct Case {
        std::string text;
        size_t max;
        std::string escaped;
    };
    const Case cases[] = {
        {"ab\x1b", 5, "ab"}, // "\x1b" needs 4
        {"ab\x1b", 6, "ab\\x1b"},
        {"a\xc3\x9f", 2, "a"}, // a character stays whole
        {"a\xc3\x9f", 3, "a\xc3\x9f"},
        {"a\\b", 2, "a"},      // "\\" needs 2
        {"abc", 2, "ab"},      // plain text is cut anywhere
        {"a\xc2\x9b", 6, "a"}, // "\u009b"
    };
    for (const Case& c : cases)
        EXPECT_EQ(storeservice::EscapedLogText(c.text, c.max), c.escaped) << c.max;
    // The service's own lines: "a" and 1,500 ESC bytes (6,001 bytes escaped) end on a whole escape.
    std::string logged;
    storeservice::ServiceContext context;
    context.config.log = [&logged](const std::string& line) { logged = line; };
    context.Log('a' + std::string(1500, '\x1b'));
    EXPECT_EQ(logged.size(), storeservice::LogWriter::kMaxLine - 3);
    EXPECT_EQ(logged.substr(logged.size() - 4), "\\x1b");
}

// A one-letter token, as anyone trying the service first types, would be told
// by the log's masks ("GET /api/s[redacted]ores/..."): the service does not start.
TEST(ShortTokenTest, ATokenShorterThanSixteenBytesIsRefusedAtStart)
{
    for (const std::string token : {"e", "0123456789abcde"}) {
        storeservice::StoreServerConfig config;
        config.port = 0;
        config.token = token;
        const QTemporaryDir dir;
        config.dataDir = dir.path();
        storeservice::StoreServer service(config);
        std::string error;
        EXPECT_FALSE(service.Start(&error)) << token;
        EXPECT_EQ(error, "the token is " + std::to_string(token.size()) + " bytes long; it needs at least 16");
    }
    ServiceInstance sixteen;
    sixteen.StartService([](storeservice::StoreServerConfig& config) { config.token = "0123456789abcdef"; });
    const auto result = sixteen.Client().Get("/api/stores/object_key?md5=" + std::string(32, 'e'),
                                             {{"Authorization", "0123456789abcdef"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
}

} // namespace
} // namespace zentorq::test
