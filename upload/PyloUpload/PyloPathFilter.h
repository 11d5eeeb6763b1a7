#pragma once

#include "pyloupload_export.h"

#include <QString>

#include <memory>

namespace zentorq {

// Include and exclude rules over paths relative to the root of a walk, read
// as rclone reads its filter rules: the first rule that matches decides, in
// the order they were added; a path no rule matches goes, unless there is an
// include rule (then it stays, as after an implied exclude of "**").
//
// A pattern is case-sensitive and holds:
//   *        any characters but '/'
//   **       any characters, '/' included
//   ?        one character but '/'
//   [...]    one character of the class ([!...] or [^...]: not of it; a-z ranges; \c a literal c)
//   {a,b}    one of the comma-separated patterns (no braces inside)
//   \c       the character c itself
// A pattern starting with '/' matches from the root; any other matches whole
// path segments at the end of the path ("b.txt" matches "a/b.txt", not
// "ab.txt"). A pattern ending in '/' matches what lies below such a directory.
// rclone's regular expressions ({{...}}) are not taken.
class PYLOUPLOAD_EXPORT PyloPathFilter {
public:
    enum class Action { Include, Exclude };

    PyloPathFilter();
    ~PyloPathFilter();
    PyloPathFilter(const PyloPathFilter&) = delete;
    PyloPathFilter& operator=(const PyloPathFilter&) = delete;

    // False when the pattern is none (an unclosed [ or {, an empty class);
    // *error says why and the rules stay as they were.
    bool Add(Action action, const QString& pattern, QString* error);
    bool IsEmpty() const;
    // path: '/'-separated, relative to the root, without a leading '/'.
    bool Includes(const QString& path) const;

    // The regular expression a pattern stands for; empty and *error set when it is none.
    static QString ToRegularExpression(const QString& pattern, QString* error);

private:
    // The rules as regular expressions (PyloPathFilter.cpp).
    struct PYLOUPLOAD_NO_EXPORT Rules;
    std::unique_ptr<Rules> m_rules;
};

} // namespace zentorq
