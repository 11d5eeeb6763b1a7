/*
 * Supplies the set-up, canned answers, hand-written parsing and report text for benchmark
 * programs. StartBenchService has to run before the library sends a request, because it sets the
 * endpoint and the credentials. The answer builders wrap their data in a common envelope; a
 * FixedReply can hand such bytes out repeatedly, and RawObjectKey and RawUploadPolicy read them
 * back through one shared envelope check. Measured samples pass through Percentile, Median or
 * LogLogSlope, then through the number formatters into a MarkdownTable.
 */
#include "BenchSupport.h"

#include "PyloStoreService/InProcessService.h"

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/IOrqLogger.h"
#include "SiblingInterfaces/UserService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zentorq::bench {

void StartBenchService(test::InProcessService& service)
{
    std::string error;
    if (!service.Start(kToken, {}, &error)) {
        std::fprintf(stderr, "store service: %s\n", error.c_str());
        std::exit(1);
    }
    // Comes after Start() has succeeded, so the endpoint belongs to a running service. The token
    // passed to SignIn is the one given to Start().
    EnvService::SetPyloApiEndPoint(service.Endpoint().toStdWString());
    UserService::SignIn(QString::fromLatin1(kUserId).toStdWString(), QString::fromLatin1(kToken).toStdWString());
}

FixedReply::FixedReply(QByteArray bytes, const QUrl& url) : m_bytes(std::move(bytes))
{
    setUrl(url);
    setOperation(QNetworkAccessManager::GetOperation);
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
    // Unbuffered keeps QIODevice from reading ahead into a buffer of its own, so m_pos alone marks
    // the read position and Rewind() can replay the bytes by resetting it.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    setFinished(true);
}

// The base class adds whatever QIODevice itself still holds, which Qt asks of every override.
qint64 FixedReply::bytesAvailable() const { return m_bytes.size() - m_pos + QNetworkReply::bytesAvailable(); }

qint64 FixedReply::readData(char* data, qint64 maxSize)
{
    // Short reads are normal: with 10 bytes left and maxSize 4, successive calls return 4, 4, 2
    // and then 0. m_pos therefore never passes the end.
    const qint64 n = std::min<qint64>(maxSize, m_bytes.size() - m_pos);
    std::copy_n(m_bytes.constData() + m_pos, n, data);
    m_pos += n;
    return n;
}

namespace {

QByteArray Envelope(const QJsonValue& data)
{
    // QJsonObject sorts its keys, so the compact text runs code, data, message whatever the order
    // here. The null QString is written as an empty string.
    const QJsonObject envelope{{QStringLiteral("code"), QStringLiteral("success")},
                               {QStringLiteral("message"), QString()},
                               {QStringLiteral("data"), data}};
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact);
}

const char kMd5[] = "9e107d9d372bb6826bd81d3542a419d6";

} // namespace

QByteArray ObjectKeyAnswer() { return Envelope(QStringLiteral("objects/") + QLatin1String(kMd5)); }

// Built from constants only, so repeated calls give identical bytes. For the policy text, 520
// input bytes encode to 696 base64 characters, of which the first 560 are kept.
QByteArray TypicalPolicyAnswer()
{
    const QString key = QStringLiteral("objects/") + QLatin1String(kMd5);
    // A base64 policy document of the size the service hands out.
    const QString policy = QString::fromLatin1(QByteArray(520, 'x').toBase64().left(560));
    const QJsonObject form{
        {QStringLiteral("key"), key},
        {QStringLiteral("policy"), policy},
        {QStringLiteral("x-amz-algorithm"), QStringLiteral("AWS4-HMAC-SHA256")},
        {QStringLiteral("x-amz-credential"), QStringLiteral("PYLOLOCAL/20240517/us-east-1/s3/aws4_request")},
        {QStringLiteral("x-amz-date"), QStringLiteral("20240517T101500Z")},
        {QStringLiteral("x-amz-signature"),
         QStringLiteral("5f2b1c0e8a7d6f4e3b2a190817263544536271809a8b7c6d5e4f30211a2b3c4d")},
        {QStringLiteral("success_action_status"), QStringLiteral("201")},
        {QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")}};
    const QJsonObject data{{QStringLiteral("host"), QStringLiteral("http://127.0.0.1:8642/storage/pylo")},
                           {QStringLiteral("objectKey"), key},
                           {QStringLiteral("formParameters"), form}};
    return Envelope(data);
}

QByteArray PolicyAnswer(int fields)
{
    QJsonObject form;
    // Padding the number to five digits keeps key lengths equal and sorted order numeric up to
    // 99999: x-field-00009 comes before x-field-00010. With fields at 0 the form is an empty
    // object.
    for (int i = 0; i < fields; ++i)
        form.insert(QStringLiteral("x-field-%1").arg(i, 5, 10, QLatin1Char('0')),
                    QStringLiteral("value-%1-0123456789abcdef").arg(i));
    const QString key = QStringLiteral("objects/") + QLatin1String(kMd5);
    const QJsonObject data{{QStringLiteral("host"), QStringLiteral("http://127.0.0.1:8642/storage/pylo")},
                           {QStringLiteral("objectKey"), key},
                           {QStringLiteral("formParameters"), form}};
    return Envelope(data);
}

namespace {

// The envelope's object when it parsed and says success; errorMessage otherwise.
bool RawEnvelope(const QByteArray& bytes, std::wstring& errorMessage, QJsonObject& object)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        errorMessage = error.errorString().toStdWString();
        return false;
    }
    // A root that is an array gives an empty object here, so it fails the code check below with an
    // empty errorMessage. Callers must go by the return value, not by whether the message has
    // text.
    object = doc.object();
    if (object.value(QLatin1String("code")).toString() != QLatin1String("success")) {
        errorMessage = object.value(QLatin1String("message")).toString().toStdWString();
        return false;
    }
    return true;
}

} // namespace

std::wstring RawObjectKey(const QByteArray& bytes, std::wstring& errorMessage)
{
    QJsonObject object;
    if (!RawEnvelope(bytes, errorMessage, object))
        return std::wstring();
    // Missing or non-string data also reads as an empty string. That differs from a failed
    // envelope only in that errorMessage is left untouched.
    return object.value(QLatin1String("data")).toString().toStdWString();
}

std::shared_ptr<RawPolicy> RawUploadPolicy(const QByteArray& bytes, std::wstring& errorMessage)
{
    QJsonObject object;
    if (!RawEnvelope(bytes, errorMessage, object))
        return nullptr;
    const QJsonObject data = object.value(QLatin1String("data")).toObject();
    // Absent, null, non-object and empty data all end here as "no policy", with errorMessage
    // unchanged. Missing members further down merely become empty strings.
    if (data.isEmpty())
        return nullptr;
    auto policy = std::make_shared<RawPolicy>();
    policy->host = data.value(QLatin1String("host")).toString().toStdWString();
    policy->objectKey = data.value(QLatin1String("objectKey")).toString().toStdWString();
    const QJsonObject form = data.value(QLatin1String("formParameters")).toObject();
    policy->fields.reserve(std::size_t(form.size()));
    for (auto it = form.constBegin(); it != form.constEnd(); ++it)
        policy->fields.emplace_back(it.key().toStdWString(), it.value().toString().toStdWString());
    return policy;
}

void DiscardLogs()
{
    IOrqLogger::SetLevel(LogLevel::Info);
    IOrqLogger::SetSink([](LogLevel, const OrqLogObject&) {});
}

double Percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    // Nearest rank without interpolation: 2000 samples at p = 0.99 give 0.99 * 1999 = 1979.01, so
    // index 1979. With an even count the median is the upper middle sample, as 4 samples give 1.5,
    // rounded to index 2.
    const auto at = std::size_t(std::lround(p * double(samples.size() - 1)));
    // Places only the wanted element, which is cheaper than a full sort. It reorders the vector,
    // hence the by-value parameter.
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(at), samples.end());
    return samples[at];
}

double Median(std::vector<double> samples) { return Percentile(std::move(samples), 0.5); }

// For y = c * x^k the result is k: x = {10, 100} with y = {5, 50} gives 1. All values must be
// positive and at least two x must differ, or the logarithm or the division has no finite result.
// Surplus elements of the longer vector are ignored.
double LogLogSlope(const std::vector<double>& x, const std::vector<double>& y)
{
    const std::size_t n = std::min(x.size(), y.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double lx = std::log(x[i]), ly = std::log(y[i]);
        sx += lx;
        sy += ly;
        sxx += lx * lx;
        sxy += lx * ly;
    }
    return (double(n) * sxy - sx * sy) / (double(n) * sxx - sx * sx);
}

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Grouped(double value)
{
    std::string digits = std::to_string(std::llround(value));
    const bool negative = !digits.empty() && digits[0] == '-';
    std::string out;
    // Skipping the sign keeps a comma from following it: counted from 0, -123 would come out as
    // "-,123".
    const std::size_t start = negative ? 1 : 0;
    for (std::size_t i = start; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with 6
        // left and one with 3 left, giving 1,234,567.
        if (i > start && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return negative ? '-' + out : out;
}

std::string MarkdownTable::Text() const
{
    std::string text = "|";
    for (const std::string& cell : m_header)
        text += ' ' + cell + " |";
    text += "\n|";
    // The first column is left-aligned as labels, the others right-aligned as numbers. Cells are
    // written as given, so a row needs one cell per header and no '|' inside a cell.
    for (std::size_t i = 0; i < m_header.size(); ++i)
        text += i == 0 ? " --- |" : " ---: |";
    text += '\n';
    for (const auto& row : m_rows) {
        text += '|';
        for (const std::string& cell : row)
            text += ' ' + cell + " |";
        text += '\n';
    }
    return text;
}

std::string Verdict(bool met, const std::string& detail)
{
    if (met)
        return "met";
    return detail.empty() ? "**missed**" : "**missed** (" + detail + ")";
}

} // namespace zentorq::bench
