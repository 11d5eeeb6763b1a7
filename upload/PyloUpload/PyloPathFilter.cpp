/*
 * Decides which paths pass, by translating each wildcard pattern into a regular expression once
 * and testing paths against the results. Add calls ToRegularExpression, compiles what it returns
 * and appends the rule; Includes then goes through the rules in the order they were added. Bad
 * patterns are caught while translating or while compiling, before the rule list is touched.
 */
#include "PyloUpload/PyloPathFilter.h"

#include <QRegularExpression>

#include <vector>

namespace zentorq {

struct PyloPathFilter::Rules {
    struct Rule {
        Action action;
        QRegularExpression expression;
    };
    std::vector<Rule> rules;
    // Set by Add and not reset afterwards; it settles what happens to a path that no rule matches.
    bool anyInclude = false;
};

PyloPathFilter::PyloPathFilter() : m_rules(std::make_unique<Rules>()) {}
// Defined here because unique_ptr needs the complete Rules type to delete it.
PyloPathFilter::~PyloPathFilter() = default;

bool PyloPathFilter::IsEmpty() const { return m_rules->rules.empty(); }

namespace {

// A character as a regular expression matches it, inside a class or out.
QString Literal(QChar c) { return QRegularExpression::escape(QString(c)); }

// The class starting at pattern[i] == '['; i ends past its ']'.
bool TranslateClass(const QString& pattern, int& i, QString& out, QString* error)
{
    const int start = i++;
    QString body;
    if (i < pattern.size() && (pattern[i] == QLatin1Char('!') || pattern[i] == QLatin1Char('^'))) {
        body += QLatin1Char('^');
        ++i;
    }
    // Whether the class has a member yet. A '-' before the first member or just before the ']' is
    // a literal, so "[a-z]" is a range but "[-a]" and "[a-]" hold a dash.
    bool any = false;
    // The first unescaped ']' closes the class, even directly after the '[', so "[]" is reported
    // as empty.
    for (; i < pattern.size() && pattern[i] != QLatin1Char(']'); ++i) {
        if (pattern[i] == QLatin1Char('\\') && i + 1 < pattern.size())
            body += Literal(pattern[++i]);
        else if (pattern[i] == QLatin1Char('-') && any && i + 1 < pattern.size() && pattern[i + 1] != QLatin1Char(']'))
            body += QLatin1Char('-');
        else
            body += Literal(pattern[i]);
        any = true;
    }
    if (i >= pattern.size()) {
        *error = QStringLiteral("unclosed [ at character %1").arg(start + 1);
        return false;
    }
    if (!any) {
        *error = QStringLiteral("empty character class at character %1").arg(start + 1);
        return false;
    }
    ++i;
    // A class never takes the separator, as '?' does not.
    out += QStringLiteral("(?!/)[") + body + QLatin1Char(']');
    return true;
}

} // namespace

QString PyloPathFilter::ToRegularExpression(const QString& pattern, QString* error)
{
    if (pattern.isEmpty()) {
        *error = QStringLiteral("an empty pattern");
        return QString();
    }
    if (pattern.contains(QLatin1String("{{"))) {
        *error = QStringLiteral("regular expressions ({{...}}) are not taken");
        return QString();
    }
    QString body = pattern;
    // The leading '/' is cut off here, so the brace errors below add 1 back: in "/a{b" the brace
    // is at index 1 of body and is reported as character 3.
    const bool anchored = body.startsWith(QLatin1Char('/'));
    if (anchored)
        body.remove(0, 1);
    // What lies below the directory.
    if (body.endsWith(QLatin1Char('/')))
        body += QLatin1String("**");
    // Unanchored, the match may begin at the start of the path or right after a '/', which keeps
    // it to whole segments.
    QString out = anchored ? QStringLiteral("\\A") : QStringLiteral("(?:\\A|/)");
    // Index in body of the open '{', or -1. Outside braces ',' and '}' fall through to the last
    // branch and stand for themselves.
    int braceStart = -1;
    for (int i = 0; i < body.size();) {
        const QChar c = body[i];
        if (c == QLatin1Char('*')) {
            const bool both = i + 1 < body.size() && body[i + 1] == QLatin1Char('*');
            out += both ? QStringLiteral(".*") : QStringLiteral("[^/]*");
            i += both ? 2 : 1;
        } else if (c == QLatin1Char('?')) {
            out += QStringLiteral("[^/]");
            ++i;
        } else if (c == QLatin1Char('[')) {
            if (!TranslateClass(body, i, out, error))
                return QString();
        } else if (c == QLatin1Char('{')) {
            if (braceStart >= 0) {
                *error = QStringLiteral("a { inside another at character %1").arg(i + 1 + int(anchored));
                return QString();
            }
            braceStart = i++;
            out += QStringLiteral("(?:");
        } else if (c == QLatin1Char(',') && braceStart >= 0) {
            out += QLatin1Char('|');
            ++i;
        } else if (c == QLatin1Char('}') && braceStart >= 0) {
            braceStart = -1;
            out += QLatin1Char(')');
            ++i;
        } else if (c == QLatin1Char('\\') && i + 1 < body.size()) {
            out += Literal(body[i + 1]);
            i += 2;
        } else {
            // Also takes a backslash at the very end, which has nothing to escape and so matches
            // itself.
            out += Literal(c);
            ++i;
        }
    }
    if (braceStart >= 0) {
        *error = QStringLiteral("unclosed { at character %1").arg(braceStart + 1 + int(anchored));
        return QString();
    }
    // A translated pattern is thus not empty, which is how Add tells it from a failure.
    return out + QStringLiteral("\\z");
}

bool PyloPathFilter::Add(Action action, const QString& pattern, QString* error)
{
    const QString expression = ToRegularExpression(pattern, error);
    if (expression.isEmpty())
        return false;
    Rules::Rule rule{action, QRegularExpression(expression, QRegularExpression::DontCaptureOption)};
    // Catches what translation lets through: "[z-a]" has a well-formed bracket, but its range runs
    // backwards.
    if (!rule.expression.isValid()) {
        *error = rule.expression.errorString();
        return false;
    }
    // Compiles now, rather than during the first matches of a walk.
    rule.expression.optimize();
    m_rules->rules.push_back(std::move(rule));
    m_rules->anyInclude = m_rules->anyInclude || action == Action::Include;
    return true;
}

bool PyloPathFilter::Includes(const QString& path) const
{
    for (const Rules::Rule& rule : m_rules->rules) {
        if (rule.expression.match(path).hasMatch())
            return rule.action == Action::Include;
    }
    // With only an exclude of "*.tmp", "a.txt" passes; once an include of "*.md" is added, before
    // or after it, "a.txt" is left out. Without rules every path passes.
    return !m_rules->anyInclude;
}

} // namespace zentorq
