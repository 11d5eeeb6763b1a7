#include "ZentOrqStoreService/BlockingAnswers.h"

#include "SiblingInterfaces/StringUtil.h"
#include "ZentOrqStoreService/StoreRequests.h"

#include <json/json.h>

#include <exception>
#include <optional>
#include <utility>

namespace zentorq::detail {

namespace {

// The answer as a JSON object, or nothing: a partly read document must not
// count as an answer, and nesting beyond the reader's limit is no answer either.
// Otherwise it reads what Json::Reader reads: no byte-order mark before the
// text, no comma before a closing bracket.
std::optional<Json::Value> ParseAnswer(const std::string& response)
{
    Json::CharReaderBuilder builder;
    // The blocking forms' answers are read as Json::Reader::parse(text, root,
    // true) reads them, which collects comments; allowComments (on by default)
    // is what lets them in, and this keeps the reader in that same mode. No
    // result depends on it: nothing here reads a comment back.
    builder["collectComments"] = true;
    builder["skipBom"] = false;
    builder["allowTrailingCommas"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    try {
        if (!reader->parse(response.data(), response.data() + response.size(), &root, nullptr))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!root.isObject())
        return std::nullopt;
    return root;
}

// A value as text, or the empty text for one that has none (object, array).
std::wstring TextOf(const Json::Value& value)
{
    if (value.isObject() || value.isArray())
        return std::wstring();
    return hesk::StringUtil::ToWString(value.asString());
}

} // namespace

std::wstring ObjectKeyFromAnswer(const std::string& response)
{
    const std::optional<Json::Value> root = ParseAnswer(response);
    return root ? TextOf((*root)["data"]) : std::wstring();
}

std::shared_ptr<PyloUploadPolicy> UploadPolicyFromAnswer(const std::string& response)
{
    const std::optional<Json::Value> root = ParseAnswer(response);
    if (!root)
        return nullptr;
    const Json::Value& data = (*root)["data"];
    if (!data.isObject())
        return nullptr;
    auto policy = std::make_shared<PyloUploadPolicy>();
    policy->SetHost(TextOf(data["host"]));
    policy->SetObjectKey(TextOf(data["objectKey"]));
    const Json::Value& params = data["formParameters"];
    if (params.isObject()) {
        PyloUploadPolicy::FormParameters fields;
        const Json::Value::Members names = params.getMemberNames();
        fields.reserve(names.size());
        for (const std::string& field : names)
            fields.emplace_back(hesk::StringUtil::ToWString(field), TextOf(params[field]));
        // jsoncpp lists names in byte order, which is the record's order unless
        // the conversion drops an opening U+FEFF or replaces invalid UTF-8; only
        // then does this reorder them.
        SortByName(fields);
        // The record is new: taking the list whole is appending each field in turn.
        policy->m_formParameters = std::move(fields);
    }
    return policy;
}

} // namespace zentorq::detail
