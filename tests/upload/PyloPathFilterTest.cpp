// The include and exclude rules: patterns read as rclone reads them.

#include "PyloUpload/PyloPathFilter.h"

#include "support/ByLabel.h"

#include <gtest/gtest.h>

namespace zentorq::test {
namespace {

QString S(const char* text) { return QString::fromUtf8(text); }

struct MatchCase {
    const char* pattern;
    const char* path;
    bool matches;
};

// One exclude rule: a path it matches is left out.
TEST(PyloPathFilterTest, PatternsMatchAsRcloneReadsThem)
{
    const MatchCase cases[] = {
        // Unanchored: whole segments at the end of the path.
        {"file.jpg", "file.jpg", true},
        {"file.jpg", "dir/file.jpg", true},
        {"file.jpg", "afile.jpg", false},
        {"file.jpg", "file.jpg/x", false},
        {"*.jpg", "a/b/c.jpg", true},
        {"*.jpg", "c.jpgx", false},
        {"sub/*.jpg", "top/sub/c.jpg", true},
        {"sub/*.jpg", "topsub/c.jpg", false},
        // Anchored at the root.
        {"/file.jpg", "file.jpg", true},
        {"/file.jpg", "dir/file.jpg", false},
        {"/dir/*", "dir/a", true},
        {"/dir/*", "dir/a/b", false},
        {"/dir/**", "dir/a/b", true},
        {"/dir/**", "dirx/a", false},
        // * stays within a segment, ** crosses them.
        {"a*c", "abbc", true},
        {"a*c", "ab/c", false},
        {"a**c", "ab/c", true},
        {"**/x", "x", false}, // its '/' is one of the path's
        {"**/x", "a/x", true},
        {"**/x", "a/b/x", true},
        // ? is one character but '/'.
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a?b", "a/b", false},
        {"?.txt", "ü.txt", true},
        // Classes, negated with ! or ^, ranges, never the separator.
        {"[abc].txt", "b.txt", true},
        {"[abc].txt", "d.txt", false},
        {"[!abc].txt", "d.txt", true},
        {"[^abc].txt", "a.txt", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"a[!x]b", "a/b", false},
        {"[-a]", "-", true},
        {"[\\]]", "]", true},
        // Alternatives, with patterns inside.
        {"{a,b}.txt", "b.txt", true},
        {"{a,b}.txt", "c.txt", false},
        {"*.{jpg,png}", "x/y.png", true},
        {"{x/*.c,y}", "x/m.c", true},
        {"{x/*.c,y}", "x/n/m.c", false},
        // A pattern ending in '/' matches what lies below such a directory.
        {"deep/", "a/deep/b/c", true},
        {"deep/", "deep", false},
        {"/deep/", "a/deep/c", false},
        // Escapes and characters a regular expression would take.
        {"\\*.txt", "*.txt", true},
        {"\\*.txt", "a.txt", false},
        {"a+b(1).txt", "a+b(1).txt", true},
        {"a.b", "axb", false},
        {"$x^", "$x^", true},
        // Case counts.
        {"*.JPG", "a.jpg", false},
    };
    for (const MatchCase& c : cases) {
        PyloPathFilter filter;
        QString error;
        ASSERT_TRUE(filter.Add(PyloPathFilter::Action::Exclude, S(c.pattern), &error))
            << c.pattern << ": " << error.toStdString();
        EXPECT_EQ(!filter.Includes(S(c.path)), c.matches)
            << c.pattern << " / " << c.path << " ("
            << PyloPathFilter::ToRegularExpression(S(c.pattern), &error).toStdString() << ")";
    }
}

TEST(PyloPathFilterTest, TheFirstMatchingRuleDecidesAndAnIncludeExcludesTheRest)
{
    using Action = PyloPathFilter::Action;
    struct Rules {
        std::vector<std::pair<Action, const char*>> rules;
        std::vector<std::pair<const char*, bool>> paths; // path, included
    };
    const Rules cases[] = {
        {{}, {{"a", true}, {"x/y", true}}},
        {{{Action::Exclude, "*.tmp"}}, {{"a.tmp", false}, {"a.txt", true}}},
        // Any include: what no rule matches stays out.
        {{{Action::Include, "*.txt"}}, {{"a.txt", true}, {"d/a.txt", true}, {"a.log", false}}},
        {{{Action::Exclude, "/secret/**"}, {Action::Include, "*.txt"}},
         {{"secret/a.txt", false}, {"open/a.txt", true}, {"open/a.log", false}}},
        {{{Action::Include, "*.txt"}, {Action::Exclude, "/secret/**"}},
         {{"secret/a.txt", true}, {"secret/a.log", false}, {"open/a.log", false}}},
        {{{Action::Include, "keep.tmp"}, {Action::Exclude, "*.tmp"}},
         {{"d/keep.tmp", true}, {"other.tmp", false}, {"x", false}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PyloPathFilter filter;
        QString error;
        for (const auto& [action, pattern] : cases[i].rules)
            ASSERT_TRUE(filter.Add(action, S(pattern), &error)) << pattern;
        for (const auto& [path, included] : cases[i].paths)
            EXPECT_EQ(filter.Includes(S(path)), included) << "case " << i << ": " << path;
    }
}

TEST(PyloPathFilterTest, WhatIsNoPatternIsRefusedAndChangesNothing)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "an empty pattern"},
        {"a[bc", "unclosed [ at character 2"},
        {"[]", "empty character class at character 1"},
        {"[!]", "empty character class at character 1"},
        {"{a,b", "unclosed { at character 1"},
        {"/x{a", "unclosed { at character 3"},
        {"{a,{b}}", "a { inside another at character 4"},
        {"{{.*}}", "regular expressions ({{...}}) are not taken"},
    };
    for (const auto& [pattern, why] : cases) {
        PyloPathFilter filter;
        QString error;
        EXPECT_FALSE(filter.Add(PyloPathFilter::Action::Include, S(pattern), &error)) << pattern;
        EXPECT_EQ(error.toStdString(), why) << pattern;
        // Refused, it is no include rule: everything still goes.
        EXPECT_TRUE(filter.IsEmpty());
        EXPECT_TRUE(filter.Includes(S("anything")));
    }
}

} // namespace
} // namespace zentorq::test
