// The storage post of one large file, alone: Qt's upload path and the libcurl
// transport, with the plain file and with the verifying device (checking the
// hash pass's block checksums, or running the MD5 again), beside the
// curl program posting the same form to the same sink. The sink runs in a
// child process, reads and discards, and answers 204; the CPU seconds of a
// column are those of the posting process only.
//
//   zentorq-bench-storage-post [--size-mib N] [--runs N] [--dir DIR]

#include "BenchSupport.h"

#include "PyloUpload/CurlStoragePost.h"
#include "PyloUpload/FileHash.h"
#include "PyloUpload/QtStoragePost.h"
#include "PyloUpload/VerifiedFileDevice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace zentorq;
using namespace zentorq::bench;

namespace {

// --- the sink, in a child process -------------------------------------------

// Reads one request after another on a connection and throws the bodies away.
void SinkConnection(int fd)
{
    // Each connection has its own 1 MiB buffer, used for heads and bodies alike.
    std::vector<char> buffer(1 << 20);
    std::string head;
    while (true) {
        // Starting the head afresh is what lets one connection carry several posts. Senders must
        // wait for the answer before sending the next request, since bytes received past a body
        // are not kept.
        head.clear();
        std::size_t end;
        std::string rest;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            // Tested only while the blank line is still missing, so body bytes that arrive
            // together with a complete head do not count against the 64 KiB.
            if (head.size() > 64 * 1024)
                return;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            head.append(buffer.data(), std::size_t(n));
        }
        // The last recv() may have read into the body; those bytes are split off here and
        // subtracted from the length below.
        rest = head.substr(end + 4);
        head.resize(end);
        // Header names are case-insensitive, so the search runs on a lower-case copy.
        std::string lower = head;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("content-length:");
        if (at == std::string::npos)
            return; // every sender here announces its length
        // 15 is the length of "content-length:"; atoll() skips the space and stops at the line
        // end. With a length of 1000 and 200 body bytes already read, 800 are left.
        long long left = std::atoll(lower.c_str() + at + 15) - (long long)rest.size();
        // curl announces large bodies this way and holds them back for a while unless it is told
        // to continue; without this answer that pause would count in its time.
        if (lower.find("expect: 100-continue") != std::string::npos) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            ::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
        }
        while (left > 0) {
            // Never asks for more than the rest of this body, so the start of a following request
            // stays in the socket for the next round.
            const ssize_t n =
                ::recv(fd, buffer.data(), std::size_t(std::min<long long>(left, (long long)buffer.size())), 0);
            if (n <= 0)
                return;
            left -= n;
        }
        // The explicit zero length tells the client that the answer is complete, so the connection
        // can be used again.
        static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    }
}

[[noreturn]] void RunSink(int listenFd)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Runs until the process is killed: by main() at its end or on a failed post, or by the
    // parent-death signal set above if the parent goes first.
    while (true) {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // One detached thread per connection, so an idle kept-alive connection does not block the
        // next sender. The descriptor is copied into the thread, which closes it whichever way
        // SinkConnection() returns.
        std::thread([fd] {
            SinkConnection(fd);
            ::close(fd);
        }).detach();
    }
}

struct Sink {
    pid_t pid = -1;
    int port = 0;
};

// Forked before Qt starts any thread.
Sink StartSink()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one, which getsockname()
    // reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening begins before the fork, so a connection made before the child reaches accept()
    // waits in the queue instead of being refused.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        std::perror("sink");
        std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    Sink sink;
    sink.port = ntohs(address.sin_port);
    // The child inherits the listening socket and never returns from RunSink(); the parent closes
    // its own copy and keeps only the port and the pid.
    sink.pid = ::fork();
    if (sink.pid == 0)
        RunSink(fd);
    ::close(fd);
    return sink;
}

// User plus system time of another process so far, or 0 if its stat file cannot be read or parsed.
// Callers take the difference of two readings.
double ProcessCpuSeconds(pid_t pid)
{
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file)
        return 0;
    char text[2048] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const char* at = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    // The search for the last parenthesis copes with a command name that itself contains spaces or
    // parentheses. at + 2 skips ") ", then one character and ten numbers are read without being
    // stored, so only the two wanted fields count towards the result of 2.
    if (!at || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    // The fields are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s and the finest
    // step is 10 ms.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Covers all threads of this process, including those that Qt starts for the network, but neither
// the sink nor a spawned curl.
double SelfCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --- the posts --------------------------------------------------------------

struct Sample {
    // The timing fields are filled by main() around the call, except that PostCurlProgram() sets
    // cpuSeconds itself.
    double seconds = 0;
    double cpuSeconds = 0;
    double sinkCpuSeconds = 0;
    bool ok = false;
    std::string error;
};

// Six fields the size of a storage policy's.
std::vector<std::pair<QByteArray, QByteArray>> PolicyFields()
{
    return {{"key", "objects/0123456789abcdef0123456789abcdef"},
            {"x-amz-algorithm", "AWS4-HMAC-SHA256"},
            {"x-amz-credential", "PYLOLOCAL/20261223/us-east-1/s3/aws4_request"},
            {"x-amz-date", "20261223T144500Z"},
            {"policy", QByteArray(560, 'P')},
            {"x-amz-signature", QByteArray(64, 'a')}};
}

// Filled completely in main() before the first post and only read afterwards; the checksums are
// shared with the devices that verify against them.
struct Job {
    QUrl url;
    QString path;
    qint64 size = 0;
    QString md5;
    std::shared_ptr<const BlockChecksums> blocks;
};

enum class Source { File, Blocks, Md5Again };

// Returns a device that is already open for reading and owned by the caller. A file that cannot be
// opened ends the program, since no column could be measured without it.
std::unique_ptr<QIODevice> OpenSource(const Job& job, Source source)
{
    std::unique_ptr<QIODevice> device;
    if (source == Source::Blocks)
        device = std::make_unique<VerifiedFileDevice>(job.path, job.size, job.blocks);
    else if (source == Source::Md5Again)
        device = std::make_unique<VerifiedFileDevice>(job.path, job.size, job.md5);
    else
        device = std::make_unique<QFile>(job.path);
    if (!device->open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(job.path), qPrintable(device->errorString()));
        std::exit(1);
    }
    return device;
}

// Bare Qt: QHttpMultiPart with the file device as the last part's body.
Sample PostBareQt(const Job& job, QNetworkAccessManager& network)
{
    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto& [name, value] : PolicyFields()) {
        QHttpPart part;
        part.setRawHeader("Content-Disposition", "form-data; name=\"" + name + "\"");
        part.setBody(value);
        multiPart->append(part);
    }
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=\"big.bin\"");
    filePart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    // setBodyDevice() does not take ownership, so the device is released from its unique_ptr and
    // made a child of the multipart.
    QIODevice* file = OpenSource(job, Source::File).release();
    file->setParent(multiPart);
    filePart.setBodyDevice(file);
    multiPart->append(filePart);

    Sample sample;
    QNetworkReply* reply = network.post(QNetworkRequest(job.url), multiPart);
    // The multipart must live as long as the upload reads from it. As a child of the reply it is
    // freed, together with the file, by the delete below.
    multiPart->setParent(reply);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Guards against a reply that finished before the loop starts, whose signal would not come
    // again.
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply without a network error is accepted only with the status the sink sends.
    sample.ok = reply->error() == QNetworkReply::NoError && status == 204;
    sample.error = reply->errorString().toStdString();
    delete reply;
    return sample;
}

// Shared by the Qt and libcurl transports, so both get the same form and the same success test and
// differ only in the post object and the source.
Sample PostThrough(StoragePost& post, const Job& job, Source source)
{
    StoragePost::Form form;
    form.url = job.url;
    form.fields = PolicyFields();
    form.fileName = "big.bin";
    form.fileSize = job.size;
    QEventLoop loop;
    // Connected before Start(), but the signal has to arrive once exec() is running: a quit()
    // given to a loop that has not started has no effect.
    QObject::connect(&post, &StoragePost::finished, &loop, &QEventLoop::quit);
    post.Start(form, OpenSource(job, source), 60000);
    loop.exec();
    Sample sample;
    sample.ok = post.FailureKind() == StoragePost::Failure::None && post.Status() == 204;
    // Filled on success as well; main() prints it only when ok is false.
    sample.error = post.ErrorText().toStdString() + " status " + std::to_string(post.Status());
    return sample;
}

// The curl program, as a user would run it.
Sample PostCurlProgram(const Job& job)
{
    // The response body goes to /dev/null and -w prints the status code, so standard output
    // carries nothing but that code.
    std::vector<std::string> args{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}"};
    for (const auto& [name, value] : PolicyFields()) {
        // --form-string takes the value literally, whereas -F would give a leading @ or < a
        // special meaning.
        args.push_back("--form-string");
        args.push_back(name.toStdString() + "=" + value.toStdString());
    }
    args.push_back("-F");
    args.push_back("file=@" + job.path.toStdString() + ";type=application/octet-stream");
    args.push_back(job.url.toString().toStdString());
    // The pointers refer to the strings in args, which must not change from here until curl has
    // been spawned. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end; it has no use for the read end,
    // which is closed there.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    Sample sample;
    if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0) {
        sample.error = "cannot run curl";
        return sample;
    }
    // The parent also gives up its write end here; otherwise the read loop below would never see
    // the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char code[16] = {};
    std::size_t got = 0;
    ssize_t n;
    // A read may return less than asked, so it repeats until end of file or 15 bytes. The last
    // byte stays zero and terminates the string.
    while (got < sizeof code - 1 && (n = ::read(out[0], code + got, sizeof code - 1 - got)) > 0)
        got += std::size_t(n);
    ::close(out[0]);
    int status = 0;
    // wait4() reaps this one child and reports its CPU time alone, free of the sink and of earlier
    // curl runs.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    sample.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::string(code) == "204";
    sample.error = std::string("curl answered ") + code;
    return sample;
}

struct Column {
    std::string name;
    // True if the post runs in this process, so that main() measures its CPU time with
    // SelfCpuSeconds(); if false, the figure that run() returned is kept.
    bool inProcess;
    std::function<Sample()> run;
    std::vector<double> mbps, cpu, sinkCpu;
};

void WriteFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    // Not compressible, not a repeated block: xorshift.
    QByteArray block(1 << 20, '\0');
    // Must not be zero, because xorshift would then produce zeros for ever. The state is carried
    // over from block to block, so each MiB gets different content.
    quint64 state = 0x9e3779b97f4a7c15ull;
    for (qint64 written = 0; written < size;) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (int i = 0; i < block.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        // Cuts the last block to the size asked for; with whole MiB sizes every piece is a full
        // block.
        const qint64 piece = std::min<qint64>(block.size(), size - written);
        file.write(block.constData(), piece);
        written += piece;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before option parsing too, so an early exit below leaves the child to its parent-death
    // signal.
    const Sink sink = StartSink();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The storage post of one large file, Qt and libcurl beside curl -F."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("size-mib"), QStringLiteral("File size in MiB (1024)."),
                                        QStringLiteral("N"), QStringLiteral("1024"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs per column (3)."),
                                        QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption dirOption(QStringLiteral("dir"),
                                       QStringLiteral("Where the file is written (a temporary directory)."),
                                       QStringLiteral("DIR"));
    parser.addOptions({sizeOption, runsOption, dirOption});
    parser.process(app);
    // Text that is not a number converts to 0, which the range check below rejects, as it does for
    // the runs.
    const qint64 sizeMiB = parser.value(sizeOption).toLongLong();
    const int runs = parser.value(runsOption).toInt();
    if (sizeMiB <= 0 || sizeMiB > 64 * 1024 || runs <= 0 || runs > 100) {
        std::fprintf(stderr, "--size-mib must be 1..65536 and --runs 1..100\n");
        return 1;
    }

    QTemporaryDir dir(parser.isSet(dirOption) ? parser.value(dirOption) + QStringLiteral("/post-XXXXXX") : QString());
    Job job;
    job.url = QUrl(QStringLiteral("http://127.0.0.1:%1/bucket").arg(sink.port));
    job.path = dir.filePath(QStringLiteral("big.bin"));
    // MiB to bytes: 1024 << 20 is 1073741824.
    job.size = sizeMiB << 20;
    WriteFile(job.path, job.size);
    QElapsedTimer hashClock;
    hashClock.start();
    {
        QFile file(job.path);
        // Reads the file once just for the MD5. The result is the reference for the hash pass, and
        // the time is printed beside that pass.
        file.open(QIODevice::ReadOnly);
        QCryptographicHash hash(QCryptographicHash::Md5);
        hash.addData(&file);
        job.md5 = QString::fromLatin1(hash.result().toHex());
    }
    const double hashSeconds = double(hashClock.nsecsElapsed()) / 1e9;
    // The uploader's hash pass: the MD5 and the block checksums in one read.
    hashClock.restart();
    // Never set: HashRegularFile() asks for a cancel flag, and nothing here cancels.
    const std::atomic<bool> cancel{false};
    FileHash pass = HashRegularFile(job.path, cancel);
    const double passSeconds = double(hashClock.nsecsElapsed()) / 1e9;
    // Compares two independently computed hashes, so a pass that failed or read something else
    // stops the run before any post uses its checksums.
    if (pass.md5 != job.md5) {
        std::fprintf(stderr, "the hash pass failed: %s\n", qPrintable(pass.error));
        return 1;
    }
    job.blocks = pass.blocks;

    // Shared by both Qt columns and by all their runs, so connections can be reused. It is
    // declared before the columns because their lambdas hold references to it and to job.
    QNetworkAccessManager network;
    std::vector<Column> columns;
    // The order of these entries matters further down: the curl program must stay last and the
    // libcurl transport with block checksums at index 3, as the summary picks them by position.
    columns.push_back({"Qt: QHttpMultiPart + QFile", true, [&] { return PostBareQt(job, network); }, {}, {}, {}});
    columns.push_back({"Qt transport + verifying device (block checksums)",
                       true,
                       [&] {
                           QtStoragePost post(network);
                           return PostThrough(post, job, Source::Blocks);
                       },
                       {},
                       {},
                       {}});
    columns.push_back({"libcurl transport + QFile",
                       true,
                       [&] {
                           // A new transport object for each post, so nothing kept inside it
                           // carries over to the next run.
                           CurlStoragePost post;
                           return PostThrough(post, job, Source::File);
                       },
                       {},
                       {},
                       {}});
    columns.push_back({"libcurl transport + verifying device (block checksums)",
                       true,
                       [&] {
                           CurlStoragePost post;
                           return PostThrough(post, job, Source::Blocks);
                       },
                       {},
                       {},
                       {}});
    columns.push_back({"libcurl transport + verifying device (MD5 again)",
                       true,
                       [&] {
                           CurlStoragePost post;
                           return PostThrough(post, job, Source::Md5Again);
                       },
                       {},
                       {},
                       {}});
    columns.push_back({"curl -F (the program)", false, [&] { return PostCurlProgram(job); }, {}, {}, {}});

    // The three load averages: other work on a shared machine moves these figures.
    const auto loadAverage = [] {
        QFile load(QStringLiteral("/proc/loadavg"));
        load.open(QIODevice::ReadOnly);
        // Keeps the first three fields: "0.52 0.48 0.40 1/523 12345" becomes "0.52 0.48 0.40".
        return load.readAll().split(' ').mid(0, 3).join(' ').toStdString();
    };
    const std::string loadBefore = loadAverage();
    // A warm-up post per column, then the columns in turn, run after run.
    for (int run = -1; run < runs; ++run) {
        for (Column& column : columns) {
            const double cpuBefore = SelfCpuSeconds();
            const double sinkBefore = ProcessCpuSeconds(sink.pid);
            const auto start = std::chrono::steady_clock::now();
            Sample sample = column.run();
            sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // For curl this difference would show only the cost of spawning and waiting, so its
            // own figure from wait4() stays.
            if (column.inProcess)
                sample.cpuSeconds = SelfCpuSeconds() - cpuBefore;
            sample.sinkCpuSeconds = ProcessCpuSeconds(sink.pid) - sinkBefore;
            if (!sample.ok) {
                std::fprintf(stderr, "%s failed: %s\n", column.name.c_str(), sample.error.c_str());
                ::kill(sink.pid, SIGKILL);
                return 1;
            }
            if (run < 0)
                continue;
            // MB here means 10^6 bytes although the size is given in MiB: 1024 MiB in one second
            // is 1073.7 MB/s.
            column.mbps.push_back(double(job.size) / 1e6 / sample.seconds);
            column.cpu.push_back(sample.cpuSeconds);
            column.sinkCpu.push_back(sample.sinkCpuSeconds);
            std::fprintf(stderr, "  run %d  %-40s %8.1f MB/s  %6.2f s CPU  (sink %.2f s CPU)\n", run + 1,
                         column.name.c_str(), column.mbps.back(), sample.cpuSeconds, sample.sinkCpuSeconds);
        }
    }
    ::kill(sink.pid, SIGKILL);
    ::waitpid(sink.pid, nullptr, 0);
    // Taken once the sink has been killed and reaped, so both readings frame the whole series of
    // posts.
    const std::string loadAfter = loadAverage();

    const Column& curl = columns.back();
    const double curlMbps = Median(curl.mbps);
    const double curlCpu = Median(curl.cpu);
    MarkdownTable table(
        {"column", "MB/s (median)", "MB/s (min–max)", "CPU s (median)", "× curl's MB/s", "× curl's CPU", "sink CPU s"});
    for (const Column& column : columns) {
        // At least one measured run is guaranteed by the option check, so neither iterator points
        // past the end.
        const auto [low, high] = std::minmax_element(column.mbps.begin(), column.mbps.end());
        // The ratios divide by curl's medians, so curl's own row shows 1.00. Above 1 is better for
        // MB/s and worse for CPU.
        table.Add({column.name, Fixed(Median(column.mbps), 0), Fixed(*low, 0) + "–" + Fixed(*high, 0),
                   Fixed(Median(column.cpu), 2), Fixed(Median(column.mbps) / curlMbps, 2),
                   Fixed(Median(column.cpu) / curlCpu, 2), Fixed(Median(column.sinkCpu), 2)});
    }
    const Column& ours = columns[3];
    std::printf("## Storage post of one file (%lld MiB, %d runs per column, alternating)\n\n", sizeMiB, runs);
    std::printf("Load average: %s at start, %s at the end. MD5 of the file alone (QCryptographicHash, page "
                "cache): %.2f s; the uploader's hash pass (MD5 and block CRC-32s in one read): %.2f s.\n\n",
                loadBefore.c_str(), loadAfter.c_str(), hashSeconds, passSeconds);
    std::printf("%s\n", table.Text().c_str());
    // Medians are compared, so one slow run does not decide: 950 MB/s against curl's 1000 is 0.95
    // and meets the bound. The CPU line below works alike with an upper bound of 2.
    std::printf("- libcurl transport + verifying device (block checksums) ≥ 0.9× curl's MB/s: %s\n",
                Verdict(Median(ours.mbps) >= 0.9 * curlMbps, Fixed(Median(ours.mbps) / curlMbps, 2) + "×").c_str());
    std::printf("- ... and ≤ 2× its CPU seconds: %s\n\n",
                Verdict(Median(ours.cpu) <= 2 * curlCpu, Fixed(Median(ours.cpu) / curlCpu, 2) + "×").c_str());
    return 0;
}
