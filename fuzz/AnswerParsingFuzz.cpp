// The blocking requests' answers, read by jsoncpp. Where Qt's reader, which
// serves the asynchronous forms, reads the same strings, both forms agree.

#include "FuzzReply.h"

#include "ZentOrqStoreService/BlockingAnswers.h"

#include <QJsonDocument>

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

using namespace zentorq;
using namespace zentorq::fuzz;

namespace {

// A string as Qt reads it, or nothing for any other value. A lone surrogate
// escape becomes one U+FFFD in Qt and three in jsoncpp's bytes: garbage either
// way, so such strings are not compared.
std::optional<std::wstring> QtString(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    std::wstring text = value.toString().toStdWString();
    if (text.find(L'\ufffd') != std::wstring::npos)
        return std::nullopt;
    return text;
}

std::optional<std::wstring> QtString(const QJsonObject& object, const char* name)
{
    return QtString(object.value(QLatin1String(name)));
}

bool HasByteOrderMark(std::string answer)
{
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    return answer.find("\xef\xbb\xbf") != std::string::npos || answer.find("\\ufeff") != std::string::npos;
}

bool RepeatsAName(const std::string& answer)
{
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    return !reader->parse(answer.data(), answer.data() + answer.size(), &root, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    StartLogTap();
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const std::wstring key = detail::ObjectKeyFromAnswer(answer);
    const std::shared_ptr<PyloUploadPolicy> policy = detail::UploadPolicyFromAnswer(answer);

    // Json::Reader does not read past a byte-order mark; Qt's reader does.
    if (answer.rfind("\xef\xbb\xbf", 0) == 0)
        Require(key.empty() && !policy, "an answer opening with a byte-order mark is no answer");

    const std::optional<QJsonDocument> doc = QtRead(QByteArray::fromRawData(answer.data(), int(size)));
    const bool qtRead = doc && doc->isObject();
    const QJsonObject root = doc ? doc->object() : QJsonObject();
    if (qtRead && !key.empty()) {
        // The blocking form's UTF-8 conversion drops a U+FEFF opening a text.
        if (const auto expected = QtString(root, "data"); expected && expected->rfind(L'\ufeff', 0) != 0)
            Require(key == *expected, "both forms read the same object key");
    }
    if (!policy)
        return 0;
    const PyloUploadPolicy::FormParameters fields = policy->GetFormParameters();
    for (size_t i = 1; i < fields.size(); ++i)
        Require(!CodePointBefore(fields[i].first, fields[i - 1].first), "the fields are sorted by code point");
    if (!qtRead)
        return 0;
    // Which of two equal names a reader keeps is its own affair (Qt's choice
    // shifts with control bytes, or a name opening with U+FEFF), and the
    // blocking form's UTF-8 conversion drops a U+FEFF opening any text: such
    // answers are not compared.
    if (HasByteOrderMark(answer) || RepeatsAName(answer))
        return 0;
    const QJsonObject object = root.value(QLatin1String("data")).toObject();
    if (const auto host = QtString(object, "host"))
        Require(policy->Host() == *host, "the policy carries the host");
    if (const auto objectKey = QtString(object, "objectKey"))
        Require(policy->ObjectKey() == *objectKey, "the policy carries the object key");
    // Qt's members by their names as it gives them.
    const QJsonObject params = object.value(QLatin1String("formParameters")).toObject();
    std::multimap<std::wstring, QJsonValue> qtFields;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        qtFields.emplace(it.key().toStdWString(), it.value());
    for (const auto& field : fields) {
        if (field.first.find(L'\ufffd') != std::wstring::npos || qtFields.count(field.first) != 1)
            continue;
        if (const auto value = QtString(qtFields.find(field.first)->second))
            Require(field.second == *value, "both forms read the same field value");
    }
    return 0;
}
