#pragma once

#include <QJsonObject>
#include <QString>

// Where results and failures go: lines for people, or on stdout for programs
// exactly one JSON object (--json) or one JSON event a line as the run goes
// (--json-lines). Failures always reach stderr as well. What is meant
// for people is escaped (Escaped): names and messages come from outside.
class Output {
public:
    explicit Output(bool json, bool jsonLines = false) : m_json(json), m_jsonLines(jsonLines) {}

    bool Json() const { return m_json; }
    bool JsonLines() const { return m_jsonLines; }
    // One line of plain output on stdout.
    void Line(const QString& text) const;
    // The program's own text (--help) on stdout, as it is.
    void Help(const QString& text) const;
    // The one JSON object of the run, or one event of --json-lines; flushed.
    void Object(const QJsonObject& object) const;
    // A failure: on stderr, and as {"error": ...} in JSON mode, as
    // {"event": "error", "error": ...} in JSON lines.
    void Error(const QString& message) const;
    // A failure on stderr only (the JSON object carries it some other way).
    static void Complain(const QString& message);
    // A closing line for people on stderr, after everything else.
    static void Summary(const QString& text);

    // Text safe for a terminal and one line each: a newline, tab and return as
    // \n, \t and \r, the other characters below U+0020 and DEL as \xNN, U+0080
    // to U+009F and lone surrogates as \uNNNN. A backslash stays as it is, so a
    // Windows path reads as typed. JSON is left to its own escaping.
    static QString Escaped(const QString& text);

private:
    bool m_json;
    bool m_jsonLines;
};
