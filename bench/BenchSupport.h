#pragma once

// What the benchmark programs share: the store service in-process with the
// library pointed at it, distinct inputs, fixed answers, a reply that serves
// them, the raw Qt reading of an answer, a discarding log sink and Markdown output.

#include <QByteArray>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zentorq::test {
class InProcessService;
}

namespace zentorq::bench {

inline const char kToken[] = "bench-token-0123456789abcdef";
inline const char kUserId[] = "bench-user";

// Starts the service quiet on a free port, points the client library at it and
// signs in; ends the program when it cannot start.
void StartBenchService(test::InProcessService& service);

// Distinct inputs, the same for both columns.
inline std::wstring Md5Of(int i)
{
    char text[40];
    std::snprintf(text, sizeof text, "%032x", i * 2654435761u);
    return QString::fromLatin1(text).toStdWString();
}

inline std::wstring NameOf(int i) { return L"drawing-" + std::to_wstring(i) + L".dwg"; }

// A finished reply that serves the same bytes again after each Rewind().
class FixedReply : public QNetworkReply {
public:
    FixedReply(QByteArray bytes, const QUrl& url);
    void Rewind() { m_pos = 0; }
    void abort() override {}
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    QByteArray m_bytes;
    qint64 m_pos = 0;
};

// Answer envelopes as the store service writes them (compact JSON).
QByteArray ObjectKeyAnswer();
// About 1 KB: the service's six form fields and two more.
QByteArray TypicalPolicyAnswer();
// A policy with `fields` generated form fields.
QByteArray PolicyAnswer(int fields);

// The same result as the library's, read by hand.
struct RawPolicy {
    std::wstring host;
    std::wstring objectKey;
    std::vector<std::pair<std::wstring, std::wstring>> fields;
};

// Bare QJsonDocument reading of an envelope: the "data" text.
std::wstring RawObjectKey(const QByteArray& bytes, std::wstring& errorMessage);
// Bare QJsonDocument reading of an envelope: the policy, null for none.
std::shared_ptr<RawPolicy> RawUploadPolicy(const QByteArray& bytes, std::wstring& errorMessage);

// Records still get built; the sink drops them.
void DiscardLogs();

// p in [0, 1] of unsorted samples (copied).
double Percentile(std::vector<double> samples, double p);
double Median(std::vector<double> samples);

// Least-squares slope of log(y) over log(x).
double LogLogSlope(const std::vector<double>& x, const std::vector<double>& y);

std::string Fixed(double value, int decimals);
std::string Grouped(double value); // 12,345

class MarkdownTable {
public:
    explicit MarkdownTable(std::vector<std::string> header) : m_header(std::move(header)) {}
    void Add(std::vector<std::string> row) { m_rows.push_back(std::move(row)); }
    std::string Text() const;

private:
    std::vector<std::string> m_header;
    std::vector<std::vector<std::string>> m_rows;
};

// Text of a target check: "met" or "missed (...)".
std::string Verdict(bool met, const std::string& detail = std::string());

} // namespace zentorq::bench
