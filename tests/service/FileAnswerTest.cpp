// An object's bytes as an answer, without a connection: the header announces the
// range, the chunks are that range of the file, and the file is closed when done.

#include "PyloStoreService/FileAnswer.h"

#include "support/ByLabel.h"
#include "support/FileContent.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zentorq::test {
namespace {

using storeservice::FileAnswer;
namespace http = boost::beast::http;

constexpr int kSize = 600 * 1024; // past two chunks

struct RangeCase {
    const char* label;
    std::uint64_t offset;
    std::uint64_t length;
    bool withBody;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

class ObjectFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("object"));
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(m_content), m_content.size());
    }
    int OpenObject() const { return ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC); }

    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_content = Content(kSize, 'f');
};

class FileAnswerRange : public ObjectFile, public ::testing::WithParamInterface<RangeCase> {};

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Every chunk until done; none when one of them could not be read.
std::optional<std::string> Body(FileAnswer& answer)
{
    std::string body;
    while (!answer.Done()) {
        const auto chunk = answer.NextChunk();
        if (!chunk)
            return std::nullopt;
        body.append(static_cast<const char*>(chunk->data()), chunk->size());
    }
    return body;
}

TEST_P(FileAnswerRange, AnnouncesTheRangeAndHandsOutItsBytes)
{
    const RangeCase& c = GetParam();
    const int fd = OpenObject();
    ASSERT_GE(fd, 0);
    FileAnswer answer;
    answer.Open(http::response<http::empty_body>{http::status::ok, 11}, fd, c.offset, c.length, c.withBody);
    EXPECT_EQ(answer.Header().get()[http::field::content_length], std::to_string(c.length));
    // What a cut answer is logged against: the bytes after the header, none for a HEAD.
    EXPECT_EQ(answer.BodyLength(), c.withBody ? c.length : 0);
    EXPECT_TRUE(answer.Active());
    const std::string expected = c.withBody ? m_content.mid(int(c.offset), int(c.length)).toStdString() : std::string();
    EXPECT_EQ(Body(answer), expected);
    EXPECT_TRUE(IsOpen(fd));
    answer.Finish();
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_FALSE(answer.Active());
}

INSTANTIATE_TEST_SUITE_P(Ranges, FileAnswerRange,
                         ::testing::Values(RangeCase{"Whole", 0, kSize, true},
                                           RangeCase{"WithinOneChunk", 1000, 5000, true},
                                           RangeCase{"AcrossChunks", 100, kSize - 200, true},
                                           RangeCase{"TheLastByte", kSize - 1, 1, true}, RangeCase{"Empty", 0, 0, true},
                                           RangeCase{"HeaderOnly", 0, kSize, false}),
                         ByLabel());

// The length is promised in the header already: a file cut short after it was opened ends the answer.
TEST_F(ObjectFile, AFileCutShortCannotBeRead)
{
    const int fd = OpenObject();
    ASSERT_GE(fd, 0);
    FileAnswer answer;
    answer.Open(http::response<http::empty_body>{http::status::ok, 11}, fd, 0, kSize, true);
    ASSERT_TRUE(QFile::resize(m_path, 1000));
    const auto first = answer.NextChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1000U);
    EXPECT_FALSE(answer.Done());
    EXPECT_FALSE(answer.NextChunk());
}

TEST_F(ObjectFile, TheFileIsClosedWithTheAnswerOrTheNextOne)
{
    const int first = OpenObject();
    const int second = OpenObject();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        FileAnswer answer;
        answer.Open(http::response<http::empty_body>{http::status::ok, 11}, first, 0, 10, true);
        answer.Open(http::response<http::empty_body>{http::status::ok, 11}, second, 0, 10, true);
        EXPECT_FALSE(IsOpen(first));
        EXPECT_TRUE(IsOpen(second));
    }
    EXPECT_FALSE(IsOpen(second));
}

} // namespace
} // namespace zentorq::test
