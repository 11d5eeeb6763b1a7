/*
 * Decodes UTF-8 answers into wide strings or a RawPolicy. JsonObjectKey and JsonUploadPolicy both
 * parse through JsonParse and take texts through JsonText, so an absent or wrongly typed text
 * field reads as empty instead of throwing. A failed parse shows only as an empty key or a null
 * policy.
 */
#pragma once

// Bare jsoncpp reading of an answer: the same fields as the library's, one
// reader per call as a thread-safe function needs.

#include "BenchSupport.h"

#include <QString>

#include <json/json.h>

#include <memory>
#include <string>

namespace zentorq::bench {

inline std::wstring Wide(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), int(utf8.size())).toStdWString();
}

inline bool JsonParse(const std::string& text, Json::Value& root)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The object check protects the callers' root["data"]: jsoncpp throws on lookup by name in an
    // array or a number.
    return reader->parse(text.data(), text.data() + text.size(), &root, nullptr) && root.isObject();
}

inline std::wstring JsonText(const Json::Value& value)
{
    return value.isString() ? Wide(value.asString()) : std::wstring();
}

inline std::wstring JsonObjectKey(const std::string& text)
{
    Json::Value root;
    return JsonParse(text, root) ? JsonText(root["data"]) : std::wstring();
}

inline std::shared_ptr<RawPolicy> JsonUploadPolicy(const std::string& text)
{
    Json::Value root;
    if (!JsonParse(text, root))
        return nullptr;
    const Json::Value& data = root["data"];
    // Null or missing data ends here too, so an answer without a policy gives null, not an empty
    // RawPolicy.
    if (!data.isObject())
        return nullptr;
    auto policy = std::make_shared<RawPolicy>();
    policy->host = JsonText(data["host"]);
    policy->objectKey = JsonText(data["objectKey"]);
    const Json::Value& form = data["formParameters"];
    if (form.isObject()) {
        for (auto it = form.begin(); it != form.end(); ++it)
            policy->fields.emplace_back(Wide(it.name()), JsonText(*it));
    }
    return policy;
}

} // namespace zentorq::bench
