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

// Runs are skipped eight bytes at a time: every byte value (ASCII, controls, quote,
// backslash, DEL and the bytes past 0x7f) at every place of a text spanning whole and
// partial runs, beside and apart from a second one.
TEST(JsonString, EveryByteAtEveryPlaceOfARunIsWrittenAsQtWritesIt)
{
    for (int byte = 0; byte < 0x80; ++byte) {
        for (size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = static_cast<char>(byte);
            EXPECT_EQ(JsonString(text), QtJsonString(text)) << byte << " at " << at;
            text[(at + 9) % text.size()] = '"';
            EXPECT_EQ(JsonString(text), QtJsonString(text)) << byte << " at " << at << " with a quote";
        }
    }
    // Bytes past 0x7f go through unchanged (Qt would read them as UTF-8).
    for (int byte = 0x80; byte < 0x100; ++byte) {
        for (size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = static_cast<char>(byte);
            EXPECT_EQ(JsonString(text), '"' + text + '"') << byte << " at " << at;
        }
    }
}

} // namespace
