#include "PyloStoreService/PolicyRequest.h"

#include "PyloStoreService/PostPolicyCheck.h"

#include "ResponseHandling/RepeatedNames.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

namespace zentorq::storeservice {

namespace {

using Verdict = PolicyRequest::Verdict;

// The blanks Qt's parser skips between tokens.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the UTF-8 sequence whose lead byte (0x80 or above) is at p, or nullptr
// where Qt's decoder refuses it: a stray or overlong lead, a missing
// continuation, a surrogate, past U+10FFFF.
const char* PastUtf8Sequence(const char* p, const char* end)
{
    const auto lead = static_cast<unsigned char>(*p);
    int continuations = 0;
    std::uint32_t least = 0;
    std::uint32_t code = 0;
    if (lead < 0xc2)
        return nullptr;
    if (lead < 0xe0) {
        continuations = 1, least = 0x80, code = lead & 0x1fu;
    } else if (lead < 0xf0) {
        continuations = 2, least = 0x800, code = lead & 0x0fu;
    } else if (lead < 0xf5) {
        continuations = 3, least = 0x10000, code = lead & 0x07u;
    } else {
        return nullptr;
    }
    if (end - p - 1 < continuations)
        return nullptr;
    for (int i = 1; i <= continuations; ++i) {
        const auto byte = static_cast<unsigned char>(p[i]);
        if ((byte & 0xc0u) != 0x80u)
            return nullptr;
        code = (code << 6) | (byte & 0x3fu);
    }
    if (code < least || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return nullptr;
    return p + 1 + continuations;
}

enum class Scanned { Ok, Malformed, LeftToQt };

bool StartsWithByteOrderMark(const char* p, const char* end)
{
    return end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xef && static_cast<unsigned char>(p[1]) == 0xbb &&
           static_cast<unsigned char>(p[2]) == 0xbf;
}

// The string whose opening quote is just before p: its raw bytes, p past its closing quote.
Scanned ScanString(const char*& p, const char* end, std::string_view* text)
{
    const char* const begin = p;
    // Qt's UTF-8 decoding drops a byte-order mark that opens a string.
    if (StartsWithByteOrderMark(p, end))
        return Scanned::LeftToQt;
    while (p < end && *p != '"') {
        if (*p == '\\')
            return Scanned::LeftToQt;
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p; // control characters too: Qt takes them as they are
        } else if (!(p = PastUtf8Sequence(p, end))) {
            return Scanned::Malformed;
        }
    }
    if (p == end)
        return Scanned::Malformed;
    *text = std::string_view(begin, static_cast<size_t>(p - begin));
    ++p;
    return Scanned::Ok;
}

PolicyRequest Judged(const std::optional<std::string_view>& md5, bool hasName)
{
    PolicyRequest request;
    if (!md5 || !NormaliseMd5(*md5, &request.md5))
        request.verdict = Verdict::InvalidMd5;
    else if (!hasName)
        request.verdict = Verdict::InvalidName;
    else
        request.verdict = Verdict::Valid;
    if (request.verdict != Verdict::Valid)
        request.md5.clear();
    return request;
}

} // namespace

namespace detail {

// The steps of Qt's parser, token for token, as far as strings go.
std::optional<PolicyRequest> ScanPolicyRequest(std::string_view body)
{
    const PolicyRequest malformed;
    const char* p = body.data();
    const char* const end = p + body.size();
    auto skipSpace = [&p, end] {
        while (p < end && IsJsonSpace(*p))
            ++p;
    };
    // A byte-order mark, where Qt skips one: before more than nothing.
    if (end - p > 3 && StartsWithByteOrderMark(p, end))
        p += 3;
    skipSpace();
    // Only an object will do: an array, well-formed or not, gets the same answer as garbage.
    if (p == end || *p != '{')
        return malformed;
    ++p;
    skipSpace();
    std::optional<std::string_view> md5;
    std::optional<std::string_view> name;
    if (p < end && *p == '}') {
        ++p;
    } else {
        for (;;) {
            std::string_view key;
            std::string_view value;
            if (p == end || *p != '"')
                return malformed;
            ++p;
            if (const Scanned scanned = ScanString(p, end, &key); scanned != Scanned::Ok)
                return scanned == Scanned::Malformed ? std::optional(malformed) : std::nullopt;
            skipSpace();
            if (p == end || *p != ':')
                return malformed;
            ++p;
            skipSpace();
            if (p == end || *p == ',' || *p == '}' || *p == ']')
                return malformed;
            if (*p != '"')
                return std::nullopt;
            ++p;
            if (const Scanned scanned = ScanString(p, end, &value); scanned != Scanned::Ok)
                return scanned == Scanned::Malformed ? std::optional(malformed) : std::nullopt;
            for (auto [wanted, slot] : {std::pair{"md5", &md5}, std::pair{"name", &name}}) {
                if (key == wanted) {
                    if (*slot)
                        return std::nullopt;
                    *slot = value;
                }
            }
            skipSpace();
            if (p < end && *p == '}') {
                ++p;
                break;
            }
            if (p == end || *p != ',')
                return malformed;
            ++p;
            skipSpace();
        }
    }
    skipSpace();
    if (p != end)
        return malformed;
    return Judged(md5, name && !name->empty());
}

PolicyRequest ParsePolicyRequestWithQt(std::string_view body)
{
    QJsonParseError parseError{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<int>(body.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return PolicyRequest{};
    const QJsonObject request = document.object();
    const QJsonValue md5 = request.value(QLatin1String("md5"));
    const QJsonValue name = request.value(QLatin1String("name"));
    const std::string md5Text = md5.isString() ? md5.toString().toStdString() : std::string();
    return Judged(md5.isString() ? std::optional<std::string_view>(md5Text) : std::nullopt,
                  name.isString() && !name.toString().isEmpty());
}

} // namespace detail

PolicyRequest ReadPolicyRequest(std::string_view body)
{
    if (std::optional<PolicyRequest> scanned = detail::ScanPolicyRequest(body))
        return std::move(*scanned);
    const QByteArray bytes = QByteArray::fromRawData(body.data(), static_cast<int>(body.size()));
    if (zentorq::detail::RepeatsContainerKey(bytes)) {
        // Malformed stays malformed; Qt reads a copy without the repeats to tell.
        const std::optional<QByteArray> renamed = zentorq::detail::WithRepeatsRenamed(bytes);
        QJsonParseError parseError{};
        const bool object = renamed && QJsonDocument::fromJson(*renamed, &parseError).isObject() &&
                            parseError.error == QJsonParseError::NoError;
        PolicyRequest refused;
        refused.verdict = object ? PolicyRequest::Verdict::RepeatedName : PolicyRequest::Verdict::NotAnObject;
        return refused;
    }
    return detail::ParsePolicyRequestWithQt(body);
}

} // namespace zentorq::storeservice
