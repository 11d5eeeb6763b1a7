#include "PyloStoreService/JsonString.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <string>

using namespace zentorq::storeservice;
using namespace std::string_literals;

namespace {

// What Qt's compact JSON writes for text, quotes included.
std::string QtJsonString(const std::string& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{QString::fromStdString(text)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

TEST(JsonString, WritesTheBytesQtsCompactJsonWrites)
{
    const std::string texts[] = {
        "",
        "objects/9e107d9d372bb6826bd81d3542a419d6",
        "\"quoted\" and back\\slash",
        "\b\f\n\r\t",
        "\x01\x1f\x7f"s,
        "nul \0 inside"s,
        "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 after",
        "\"\"\\\\",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(JsonString(text), QtJsonString(text)) << text;
        std::string appended = "prefix";
        AppendJsonString(appended, text);
        EXPECT_EQ(appended, "prefix" + QtJsonString(text)) << text;
    }
}

} // namespace
