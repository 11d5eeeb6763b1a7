#include "PyloStoreService/SigV4.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

using namespace zentorq::storeservice;

// AWS's published example of deriving a signing key (secret
// wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY, 20120215, us-east-1, iam);
// confirmed with `openssl dgst -sha256 -mac HMAC -macopt key:AWS4<secret>`
// chained through -macopt hexkey: for each step.
TEST(SigV4, SigningKeyMatchesAwsPublishedDerivation)
{
    const QByteArray key =
        SigV4::SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam");
    EXPECT_EQ(key.toHex(), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// Policy, key and signature worked out once with the openssl command line:
//   k=$(printf 20151229 | openssl dgst -sha256 -mac HMAC -macopt key:AWS4<secret>), then us-east-1, s3,
//   aws4_request through -macopt hexkey:$k; signature = HMAC(signing key, base64 policy) the same way.
constexpr char kPolicyJson[] =
    R"({"expiration":"2015-12-30T12:00:00.000Z","conditions":[{"bucket":"sigv4examplebucket"},)"
    R"(["eq","$key","objects/9e107d9d372bb6826bd81d3542a419d6"],["content-length-range",0,1048576],)"
    R"({"x-amz-algorithm":"AWS4-HMAC-SHA256"},)"
    R"({"x-amz-credential":"AKIAIOSFODNN7EXAMPLE/20151229/us-east-1/s3/aws4_request"},)"
    R"({"x-amz-date":"20151229T000000Z"}]})";
constexpr char kPolicyBase64[] =
    "eyJleHBpcmF0aW9uIjoiMjAxNS0xMi0zMFQxMjowMDowMC4wMDBaIiwiY29uZGl0aW9ucyI6W3siYnVja2V0Ijoic2lndjRleGFtcGxlYnVja2"
    "V0In0sWyJlcSIsIiRrZXkiLCJvYmplY3RzLzllMTA3ZDlkMzcyYmI2ODI2YmQ4MWQzNTQyYTQxOWQ2Il0sWyJjb250ZW50LWxlbmd0aC1yYW5n"
    "ZSIsMCwxMDQ4NTc2XSx7IngtYW16LWFsZ29yaXRobSI6IkFXUzQtSE1BQy1TSEEyNTYifSx7IngtYW16LWNyZWRlbnRpYWwiOiJBS0lBSU9TRk"
    "9ETk43RVhBTVBMRS8yMDE1MTIyOS91cy1lYXN0LTEvczMvYXdzNF9yZXF1ZXN0In0seyJ4LWFtei1kYXRlIjoiMjAxNTEyMjlUMDAwMDAwWiJ9"
    "XX0=";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(SigV4, PostPolicySignatureMatchesOpensslVector)
{
    const QByteArray key = SigV4::SigningKey(kSecret, "20151229", "us-east-1");
    EXPECT_EQ(key.toHex(), "cbcef1ebeaefc82cce6530b9f0a9ae598846065f5c5bae0674bd5ebc4ba52d28");
    EXPECT_EQ(SigV4::Signature(key, kPolicyBase64), "2158348d8b4642ebdb88f0157eab21d5d6ebe4f26096cc9c6ef9921dc8ff13fe");
}

// A thread's MAC context keeps the last key it was given: the same key again, a key one
// byte apart, a shorter one and the derivation's keys between them all give what a fresh
// thread gives.
TEST(SigV4, SignaturesWithTheKeptKeyAndOthersMatchAFreshThread)
{
    const QByteArray key = SigV4::SigningKey(kSecret, "20151229", "us-east-1");
    QByteArray apart = key;
    apart[apart.size() - 1] = char(apart.back() ^ 1);
    const QByteArray shorter = key.left(key.size() - 1);
    const auto fresh = [](const QByteArray& k) {
        QByteArray signature;
        std::thread([&] { signature = SigV4::Signature(k, kPolicyBase64); }).join();
        return signature;
    };
    const QByteArray expected = "2158348d8b4642ebdb88f0157eab21d5d6ebe4f26096cc9c6ef9921dc8ff13fe";
    const QByteArray apartExpected = fresh(apart);
    const QByteArray shorterExpected = fresh(shorter);
    EXPECT_NE(apartExpected, expected);
    EXPECT_NE(shorterExpected, expected);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(SigV4::Signature(key, kPolicyBase64), expected);
        EXPECT_EQ(SigV4::Signature(key, kPolicyBase64), expected);
        EXPECT_EQ(SigV4::Signature(apart, kPolicyBase64), apartExpected);
        EXPECT_EQ(SigV4::Signature(key, kPolicyBase64), expected);
        EXPECT_EQ(SigV4::Signature(shorter, kPolicyBase64), shorterExpected);
        EXPECT_EQ(SigV4::SigningKey(kSecret, "20151229", "us-east-1").toHex(),
                  "cbcef1ebeaefc82cce6530b9f0a9ae598846065f5c5bae0674bd5ebc4ba52d28");
    }
}

TEST(SigV4, PolicyDocumentListsTheGrantedConditionsInOrder)
{
    const QDateTime signedAt(QDate(2015, 12, 29), QTime(0, 0), Qt::UTC);
    SigV4::PostPolicy policy;
    policy.expiration = QDateTime(QDate(2015, 12, 30), QTime(12, 0), Qt::UTC);
    policy.bucket = "sigv4examplebucket";
    policy.key = "objects/9e107d9d372bb6826bd81d3542a419d6";
    policy.maxSize = 1048576;
    policy.credential = SigV4::Credential("AKIAIOSFODNN7EXAMPLE", SigV4::DateStamp(signedAt), "us-east-1");
    policy.amzDate = SigV4::AmzDate(signedAt);

    const QByteArray document = SigV4::PolicyDocument(policy);
    EXPECT_EQ(document, kPolicyJson);
    EXPECT_EQ(SigV4::StringToSign(document), kPolicyBase64);
}

TEST(SigV4, LargeSizesStayIntegers)
{
    SigV4::PostPolicy policy;
    policy.expiration = QDateTime(QDate(2030, 1, 1), QTime(0, 0, 0, 5), Qt::UTC);
    policy.maxSize = qint64(5) << 30;
    const QByteArray document = SigV4::PolicyDocument(policy);
    EXPECT_TRUE(document.contains(R"(["content-length-range",0,5368709120])")) << document.constData();
    EXPECT_TRUE(document.startsWith(R"({"expiration":"2030-01-01T00:00:00.005Z",)")) << document.constData();
}

// A thread keeps the last two seconds it turned into fields: times in the same second,
// a third second pushing the older one out, and times before 1970, in an order that
// comes back to each, all read as Qt reads them.
TEST(SigV4, UtcFieldsOfSecondsSeenBeforeAreThoseOfTheTime)
{
    const std::int64_t day = 86'400'000;
    const std::int64_t base = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59), Qt::UTC).toMSecsSinceEpoch();
    const std::int64_t times[] = {
        base, base + 5, base + 999, base + 1000, base + 7, base + 30 * day,      base + 1000, base + 1, -1, -1000, -999,
        0,    -1,       base + 999, 0,           999,      base + 30 * day + 123};
    for (const std::int64_t ms : times) {
        const QDateTime expected = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
        const SigV4::UtcTime got = SigV4::UtcOf(ms);
        EXPECT_EQ((std::vector<int>{got.year, got.month, got.day, got.hour, got.minute, got.second, got.millisecond}),
                  (std::vector<int>{expected.date().year(), expected.date().month(), expected.date().day(),
                                    expected.time().hour(), expected.time().minute(), expected.time().second(),
                                    expected.time().msec()}))
            << ms;
    }
}

// Each test runs in a process of its own, so this is the first date the
// process formats: many threads at once, as concurrent policy requests do.
TEST(SigV4, DatesFormattedOnManyThreadsAtOnceAreAllWhole)
{
    const QDateTime time(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(32);
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            SigV4::PostPolicy policy;
            policy.expiration = time;
            if (SigV4::DateStamp(time) != "20260304" || SigV4::AmzDate(time) != "20260304T050607Z" ||
                !SigV4::PolicyDocument(policy).startsWith(R"({"expiration":"2026-03-04T05:06:07.089Z",)"))
                ++wrong;
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}
