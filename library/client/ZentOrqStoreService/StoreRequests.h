#pragma once

// Internal to the library, not installed. What the asynchronous and the
// blocking form of each store request share, so that each endpoint's path, its
// query, the policy's request body, the request records and the order of a
// policy's form fields are written once.

#include "SiblingInterfaces/IOrqLogger.h"
#include "ZentOrqStoreService/PyloUploadPolicy.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <string>

namespace zentorq::detail {

// The paths as the blocking form hands them to the exchange function: the
// object key's with a leading slash, the policy's without. The md5 goes in as
// one query value: a hexadecimal digest is unchanged, and nothing the caller
// passes can add parameters or cut the URL short.
inline QString ObjectKeyPath(const std::wstring& md5)
{
    return QStringLiteral("/stores/object_key?md5=") +
           QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdWString(md5)));
}

inline QString UploadPolicyPath() { return QStringLiteral("stores/post_policy"); }

// The URLs of the asynchronous form: the base address exactly as configured
// (a trailing "/" kept), then "/" and the path. Joined, not substituted, so a
// base address holding "%2F" stays as it is.
inline QString ObjectKeyUrl(const QString& endPoint, const std::wstring& md5) { return endPoint + ObjectKeyPath(md5); }

inline QString UploadPolicyUrl(const QString& endPoint) { return endPoint + QLatin1Char('/') + UploadPolicyPath(); }

// {"md5", "name"} as QJsonDocument::toJson() writes it: four lines, md5 first.
inline QByteArray PolicyRequestBody(const std::wstring& md5, const std::wstring& name)
{
    QJsonObject object;
    object.insert(QStringLiteral("md5"), QString::fromStdWString(md5));
    object.insert(QStringLiteral("name"), QString::fromStdWString(name));
    return QJsonDocument(object).toJson();
}

// The information records both forms write before they send.
inline void LogObjectKeyRequest(const QString& urlOrPath)
{
    IOrqLogger::Get()->LogInfo(OrqLogObject(QStringLiteral("request for object key. request url:") + urlOrPath));
}

inline void LogUploadPolicyRequest(const QString& urlOrPath)
{
    IOrqLogger::Get()->LogInfo(OrqLogObject(QStringLiteral("request for upload policy. request url:") + urlOrPath));
}

inline void LogUploadPolicyBody(const QByteArray& body)
{
    IOrqLogger::Get()->LogInfo(
        OrqLogObject(QStringLiteral("request for upload policy. request body:") + QString::fromUtf8(body)));
}

// One blocking exchange through the sibling library: true with the answer's
// body in response, false when the base address is not one cpprestsdk accepts
// or the exchange failed. The only piece with a source of its own, which keeps
// cpprestsdk out of this header.
bool ExchangeByHttp(const QString& endPoint, const QString& path, const std::wstring& method, const std::string& body,
                    const std::wstring& userId, const std::wstring& token, std::string& response);

// Whether name a comes before name b: by Unicode code points, which is how
// their UTF-8 bytes compare, for texts of UTF-16 or UTF-32 units. Comparing
// the units themselves would give another order where wchar_t holds UTF-16 (a
// name above U+FFFF, written as surrogates, would come before U+E000..U+FFFF).
template <typename Unit>
bool FieldNameBefore(const std::basic_string<Unit>& a, const std::basic_string<Unit>& b)
{
    const auto rank = [](Unit c) {
        // Through the unsigned type: a byte of UTF-8 past 0x7F is not a negative number.
        const auto unit = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Unit>>(c));
        if (sizeof(Unit) > 2)
            return unit;
        if (unit >= 0xD800 && unit <= 0xDFFF)
            return unit + 0x2000; // a surrogate stands for a code point above every other unit
        return unit >= 0xE000 ? unit - 0x800 : unit;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](Unit x, Unit y) { return rank(x) < rank(y); });
}

// The fields in the record's order (FieldNameBefore); names that read the same
// keep their order.
inline void SortByName(PyloUploadPolicy::FormParameters& fields)
{
    const auto byName = [](const auto& a, const auto& b) { return FieldNameBefore(a.first, b.first); };
    if (!std::is_sorted(fields.begin(), fields.end(), byName))
        std::stable_sort(fields.begin(), fields.end(), byName);
}

} // namespace zentorq::detail
