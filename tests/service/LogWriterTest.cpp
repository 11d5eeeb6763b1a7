// The service log's writer thread: lines from many threads come out whole,
// each once, also when a batch is far larger than one write may be.

#include "PyloStoreService/LogWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace zentorq::test {
namespace {

// "<thread> <index> <filler>": up to the longest line, so a batch's writes must end between lines.
std::string Line(int thread, int index)
{
    const std::string head = std::to_string(thread) + ' ' + std::to_string(index) + ' ';
    return head + std::string((index * 397) % (storeservice::LogWriter::kMaxLine - head.size() + 1),
                              static_cast<char>('a' + thread));
}

TEST(LogWriter, LinesFromManyThreadsComeOutWholeAndOnce)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string out;
    std::uint64_t droppedAllTold = 0; // as /metrics reads it
    std::thread reader([&out, fd = fds[0]] {
        char piece[65536];
        for (ssize_t got; (got = ::read(fd, piece, sizeof piece)) > 0;)
            out.append(piece, static_cast<size_t>(got));
    });
    {
        storeservice::LogWriter writer(fds[1]);
        std::vector<std::thread> writers;
        writers.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i)
                    writer.Write(Line(t, i));
            });
        for (std::thread& thread : writers)
            thread.join();
        droppedAllTold = writer.Dropped(); // each drop is counted in its Write
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    // Lines past the queue's bound are dropped and counted; none is cut, doubled or reordered.
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    std::istringstream lines(out);
    std::map<int, int> last;
    int written = 0;
    int dropped = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int thread = -1;
        int index = -1;
        std::string rest;
        if (line.find(" log lines dropped") != std::string::npos) {
            fields >> index;
            dropped += index;
            continue;
        }
        fields >> thread >> index;
        ASSERT_TRUE(thread >= 0 && thread < kThreads && index >= 0 && index < kLines) << line.substr(0, 80);
        ASSERT_EQ(line, Line(thread, index)) << "cut or mixed up: " << line.substr(0, 80);
        const auto previous = last.find(thread);
        ASSERT_TRUE(previous == last.end() || previous->second < index) << line.substr(0, 80);
        last[thread] = index;
        ++written;
    }
    EXPECT_EQ(written + dropped, kThreads * kLines);
    EXPECT_EQ(droppedAllTold, static_cast<std::uint64_t>(dropped));
    EXPECT_GT(written, 0);
}

} // namespace
} // namespace zentorq::test
