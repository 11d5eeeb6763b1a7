// The token never reaches a log line, and redacting it always ends: whatever
// the token, even one that the replacement itself contains.

#include "ServiceFixture.h"

#include "PyloStoreService/ServiceContext.h"

#include <QTest>

namespace zentorq::test {
namespace {

struct RedactionCase {
    const char* token;
    const char* path;
    const char* logged;
};

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(Redaction, ReplacesEveryOccurrenceOnce)
{
    EXPECT_EQ(storeservice::LoggedPath(GetParam().path, GetParam().token), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(Tokens, Redaction,
                         ::testing::Values(RedactionCase{"t", "/api/stores/t", "/api/s[redacted]ores/[redacted]"},
                                           RedactionCase{"e", "/x?e=ee", "/x?[redacted]=[redacted][redacted]"},
                                           RedactionCase{"d", "/dd", "/[redacted][redacted]"},
                                           RedactionCase{"[", "/[", "/[redacted]"},
                                           RedactionCase{"]", "/a]", "/a[redacted]"},
                                           RedactionCase{"redacted", "/redactedredacted", "/[redacted][redacted]"},
                                           RedactionCase{"[redacted]", "/[redacted]/x", "/[redacted]/x"},
                                           RedactionCase{"aa", "/aaa", "/[redacted]a"},
                                           RedactionCase{"svc-token-7f3a9c1e",
                                                         "/a/svc-token-7f3a9c1e?t=svc-token-7f3a9c1e",
                                                         "/a/[redacted]?t=[redacted]"},
                                           RedactionCase{"t", "/a\x01t\x7f", "/a?[redacted]?"},
                                           RedactionCase{"t", "", "-"}, RedactionCase{"", "/t", "/t"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// A long path is cut after the redaction: a token past the cut is gone, one before it masked.
TEST(LoggedPath, IsCutAfterItsBound)
{
    const std::string token = "svc-token-7f3a9c1e";
    const std::string logged = storeservice::LoggedPath("/a/" + token + std::string(15000, 'x') + token, token);
    EXPECT_EQ(logged, "/a/[redacted]" + std::string(storeservice::kMaxLoggedPath - 13, 'x') + "...");
    EXPECT_EQ(storeservice::LoggedPath(std::string(storeservice::kMaxLoggedPath, 'p'), token),
              std::string(storeservice::kMaxLoggedPath, 'p'));
}

// A one-letter token, as anyone trying the service first types: answered and logged.
TEST_F(ServiceTest, OneLetterTokenIsAnsweredAndLogged)
{
    StartService([](storeservice::StoreServiceConfig& config) { config.token = "e"; });
    const auto result = Client().Get("/api/stores/object_key?md5=" + std::string(32, 'e'), {{"Authorization", "e"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !LogLines().empty(); }, 5000));
    EXPECT_EQ(LogLines().back().rfind("GET /api/stor[redacted]s/obj[redacted]ct_k[redacted]y 200 ", 0), 0u)
        << LogLines().back();
}

} // namespace
} // namespace zentorq::test
