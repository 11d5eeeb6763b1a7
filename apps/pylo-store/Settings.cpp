/*
 * Turns the command line and the environment into a filled Settings and a configured library.
 * Configure parses the options first and settles the output mode, so that later complaints take
 * the right form. It then checks the command and its options, sets log level, time-outs and
 * endpoint, and finds the token. The list of --files-from is read only after that, and signing in
 * comes last. The helpers above it check single values and hand back an error text or false, which
 * Configure turns into a usage error.
 */
#include "Settings.h"

#include "Output.h"
#include "PathList.h"
#include "SecretFile.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/CustomReplyBase.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/IOrqLogger.h"
#include "SiblingInterfaces/UserService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// Decoded with fromLatin1 for the help, so keep the text within Latin-1. The endpoint and the exit
// statuses are written out here by hand and must be changed together with the code that uses them.
const char kDescription[] =
    "Asks the component store for object keys and upload policies, and uploads files.\n"
    "\n"
    "Commands:\n"
    "  object-key <md5>       the object key the store holds for an MD5 (empty line: none)\n"
    "  policy <md5> <name>    an upload policy for a file\n"
    "  upload <file>...       puts files into the store; a file it already has is not sent\n"
    "                         (--jobs, --retries, --recursive, --follow-links, --verify, --dry-run,\n"
    "                         the filters, --files-from, --null and --json-lines apply here);\n"
    "                         files of one content are sent once, the others told as of the\n"
    "                         same content\n"
    "\n"
    "Filters (rclone's rules): the first --include or --exclude that matches a file decides, in\n"
    "the order given; with any --include, a file none matches stays out. A file found under a\n"
    "directory is matched by its path below it, a file named by its name. * is any characters\n"
    "but /, ** any characters, ? one but /, [a-z] and [!a-z] a class, {a,b} alternatives,\n"
    "\\c the character c. A pattern starting with / matches from the top, any other whole\n"
    "segments at the end of the path; one ending in / what lies below such a directory.\n"
    "\n"
    "The token comes from PYLO_TOKEN, or from the first line of --token-file.\n"
    "The endpoint defaults to PYLO_API_ENDPOINT, else http://127.0.0.1:8642/api.\n"
    "Exit status: 0 success, 1 a request failed, 2 usage error (no token included),\n"
    "130 interrupted (SIGINT, Ctrl-C), 143 terminated (SIGTERM): a summary first.";

// After the options, where help2man makes a section of it.
const char kExamples[] =
    "\n"
    "Examples:\n"
    "  Put the files under parts/ into the store, eight at a time, the token read from a file:\n"
    "    pylo-store --token-file ~/.config/pylo/token upload --recursive --jobs 8 parts/\n"
    "\n"
    "  Ask another store which object key it holds for an MD5, as JSON:\n"
    "    pylo-store --endpoint https://store.example.com/api --json object-key 9e107d9d372bb6826bd81d3542a419d6\n";

// Both bounds are inclusive and count what follows the command's name. The synopsis is what the
// user sees when the count is wrong.
struct Command {
    const char* name;
    int minArguments;
    int maxArguments; // -1: no limit
    const char* synopsis;
};

// The minimum of 1 for upload is waived in Configure when --files-from is given. The help text and
// the messages there name the commands by hand, so a new row needs them changed as well.
const Command kCommands[] = {
    {"object-key", 1, 1, "object-key <md5>"},
    {"policy", 2, 2, "policy <md5> <name>"},
    {"upload", 1, -1, "upload <file>..."},
};

// Returns the exit status so that a check in Configure can report and leave in one statement. The
// hint goes through Complain, not Error: in a JSON mode stdout then carries just one error object.
int Usage(const Output& output, const QString& message)
{
    output.Error(message);
    Output::Complain(QStringLiteral("run 'pylo-store --help' for usage"));
    return kUsageError;
}

// A base address the library can join paths to: http(s), a host, no query.
bool IsEndpoint(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

// The first line of the token file, or an error text that never holds the token.
std::optional<QString> ReadTokenFile(const QString& path, QString& error)
{
    QString why;
    // The reason in why comes from the reader; the message adds the path to it, and nothing of the
    // file's content.
    const std::optional<QByteArray> line = zentorq::ReadSecretFile(path, &why);
    if (!line) {
        error = QStringLiteral("cannot read the token file %1: %2").arg(path, why);
        return std::nullopt;
    }
    // A file that was read but has an empty first line gets its own message, so the user does not
    // look for a problem with access.
    if (line->isEmpty()) {
        error = QStringLiteral("the token file %1 holds no token on its first line").arg(path);
        return std::nullopt;
    }
    return QString::fromUtf8(*line);
}

// --include and --exclude in the order of the command line (the parser keeps
// each option's values in order, not the two together). False: the order
// cannot be told (a value that reads as one of them).
bool AddFilterRules(const QStringList& arguments, const QStringList& includes, const QStringList& excludes,
                    zentorq::PyloPathFilter& filter, QString& error)
{
    using Action = zentorq::PyloPathFilter::Action;
    // Holds just the kinds, in the order they were typed; the patterns are matched to them further
    // down.
    std::vector<Action> order;
    // Starts at 1 to pass over the program's name and stops at "--", after which the parser takes
    // each word as positional.
    for (int i = 1; i < arguments.size() && arguments[i] != QLatin1String("--"); ++i) {
        const QString& word = arguments[i];
        for (const auto& [name, action] : {std::pair{"--include", Action::Include}, {"--exclude", Action::Exclude}}) {
            if (word == QLatin1String(name)) {
                order.push_back(action);
                // Without this skip, a pattern that itself reads "--exclude" would be counted as
                // an option.
                ++i; // its value
            } else if (word.startsWith(QLatin1String(name) + QLatin1Char('='))) {
                order.push_back(action);
            }
        }
    }
    const auto count = [&order](Action action) { return int(std::count(order.begin(), order.end(), action)); };
    // The scan knows nothing of the other options' values. With "--token-file --include" it counts
    // one include where the parser has none, so the counts differ and the run is refused rather
    // than given rules in a wrong order. Equal counts also keep the indexes below within their
    // lists.
    if (count(Action::Include) != includes.size() || count(Action::Exclude) != excludes.size()) {
        error = QStringLiteral("cannot tell the order of --include and --exclude");
        return false;
    }
    // One cursor for each list. With "--include a --exclude b --include c" the lists are {a, c}
    // and {b}, and the order include, exclude, include adds a, b, c.
    int nextInclude = 0, nextExclude = 0;
    for (const Action action : order) {
        const QString& pattern = action == Action::Include ? includes[nextInclude++] : excludes[nextExclude++];
        QString why;
        if (!filter.Add(action, pattern, &why)) {
            error = QStringLiteral("bad pattern \"%1\": %2").arg(pattern, why);
            return false;
        }
    }
    return true;
}

// A whole number within [low, high] from an option's text.
bool ParseCount(const QString& text, int low, int high, int& value)
{
    // Text that is no number, such as "4x" or an empty value, and numbers beyond int's range leave
    // ok false. The caller's value is written only on success.
    bool ok = false;
    const int parsed = text.toInt(&ok);
    if (!ok || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

} // namespace

// Expects the program's name as the first argument, as the parser skips it. When a status is
// returned, settings may be filled only in part, and library settings made by then, such as the
// log level, stay in force.
std::optional<int> Configure(const QStringList& arguments, Settings& settings)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption endpoint(QStringLiteral("endpoint"),
                                      QStringLiteral("Base address of the store API (default: PYLO_API_ENDPOINT, "
                                                     "else http://127.0.0.1:8642/api)."),
                                      QStringLiteral("url"));
    const QCommandLineOption sync(QStringLiteral("sync"), QStringLiteral("Use the blocking form of the requests."));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print exactly one JSON object on stdout."));
    const QCommandLineOption jsonLines(
        QStringLiteral("json-lines"),
        QStringLiteral("upload: print one JSON event a line on stdout as the batch goes (started, stored, "
                       "alreadyStored, failed, summary)."));
    const QCommandLineOption logLevel(
        QStringLiteral("log-level"),
        QStringLiteral("Library log records on stderr: debug, info, warn, error or off (default: "
                       "off, or ZENTORQ_LOG_LEVEL; the program's own messages "
                       "always come)."),
        QStringLiteral("level"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Time-out of each request; of a file's post, of each wait and of the answer "
                       "after the file (default: 60)."),
        QStringLiteral("seconds"));
    const QCommandLineOption tokenFile(QStringLiteral("token-file"),
                                       QStringLiteral("Read the token from the first line of this file."),
                                       QStringLiteral("file"));
    // The default lets value() return "4" when the option is absent, so the range check below
    // needs no special case. isSet stays false for a default, which the check for upload-only
    // options relies on.
    const QCommandLineOption jobs(QStringLiteral("jobs"),
                                  QStringLiteral("upload: files in flight at once, 1 to 64 (default: 4)."),
                                  QStringLiteral("n"), QStringLiteral("4"));
    const QCommandLineOption retries(QStringLiteral("retries"),
                                     QStringLiteral("upload: retries of each step after a transient failure, 0 to 10 "
                                                    "(default: 2)."),
                                     QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption recursive(QStringLiteral("recursive"),
                                       QStringLiteral("upload: a directory stands for the regular files under it."));
    const QCommandLineOption followLinks(
        QStringLiteral("follow-links"),
        QStringLiteral("upload --recursive: follow symbolic links inside directories."));
    const QCommandLineOption verify(
        QStringLiteral("verify"),
        QStringLiteral("upload: after each post, ask the store for the file's object key; fail unless it is there."));
    const QCommandLineOption noCache(
        QStringLiteral("no-cache"),
        QStringLiteral("upload: hash every file, without the MD5s kept in the user's cache folder."));
    const QCommandLineOption dryRun(
        QStringLiteral("dry-run"),
        QStringLiteral("upload: hash each file and ask whether the store has it; send nothing."));
    const QCommandLineOption include(QStringLiteral("include"),
                                     QStringLiteral("upload: take files that match the pattern (see Filters)."),
                                     QStringLiteral("pattern"));
    const QCommandLineOption exclude(QStringLiteral("exclude"),
                                     QStringLiteral("upload: leave out files that match the pattern (see Filters)."),
                                     QStringLiteral("pattern"));
    const QCommandLineOption filesFrom(
        QStringLiteral("files-from"),
        QStringLiteral("upload: also the paths in this file (- for standard input), one a line; "
                       "empty lines and lines starting with # left out."),
        QStringLiteral("file"));
    const QCommandLineOption null(QStringLiteral("null"),
                                  QStringLiteral("upload --files-from: each path ends with a NUL, not a newline."));
    // Options must be known before parse; one that is declared but left out of this list is
    // reported as unknown.
    parser.addOptions({endpoint, sync, json, jsonLines, logLevel, timeout, tokenFile, jobs, retries, recursive,
                       followLinks, verify, noCache, dryRun, include, exclude, filesFrom, null});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("object-key, policy or upload."));
    parser.addPositionalArgument(QStringLiteral("arguments"), QStringLiteral("The command's arguments."),
                                 QStringLiteral("[arguments...]"));

    // parse() only reports success or failure. process() would print the error itself and end the
    // program, past the JSON output.
    const bool parsed = parser.parse(arguments);
    // Known even when parsing failed, so a usage error is JSON too.
    settings.json = parser.isSet(json) || (!parsed && arguments.contains(QStringLiteral("--json")));
    // With both flags given, json wins here so that the refusal further down comes out as a single
    // JSON object.
    settings.jsonLines =
        !settings.json && (parser.isSet(jsonLines) || (!parsed && arguments.contains(QStringLiteral("--json-lines"))));
    // Copies the two flags, so it can be made only after they are settled.
    const Output output(settings.json, settings.jsonLines);
    if (!parsed)
        return Usage(output, parser.errorText());
    // Qt's own options (--help-all's) are not the program's: the same help.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        // Answered ahead of the checks on command and token, so help works with neither. The
        // examples are added by hand because helpText() ends with the options.
        output.Help(parser.helpText() + QLatin1String(kExamples));
        return 0;
    }
    if (parser.isSet(version))
        parser.showVersion();

    settings.sync = parser.isSet(sync);
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return Usage(output, QStringLiteral("no command given (object-key, policy or upload)"));
    // The first positional word is the command; what remains in positional are its own arguments.
    settings.command = positional.takeFirst();
    settings.arguments = positional;
    const Command* command = nullptr;
    for (const Command& candidate : kCommands) {
        if (settings.command == QLatin1String(candidate.name))
            command = &candidate;
    }
    if (!command)
        return Usage(output,
                     QStringLiteral("unknown command \"%1\" (object-key, policy or upload)").arg(settings.command));
    const int count = int(settings.arguments.size());
    // With a list, upload may have no file on the command line: the paths are added at the end of
    // this function.
    const bool listed = settings.command == QLatin1String("upload") && parser.isSet(filesFrom);
    if ((count < command->minArguments && !listed) || (command->maxArguments >= 0 && count > command->maxArguments))
        return Usage(output, QStringLiteral("wrong number of arguments; usage: pylo-store [options] %1")
                                 .arg(QLatin1String(command->synopsis)));
    const bool upload = settings.command == QLatin1String("upload");
    // The count check above makes first() valid here, since the commands other than upload need at
    // least one argument.
    if (!upload && settings.arguments.first().isEmpty())
        return Usage(output, QStringLiteral("the MD5 must not be empty"));
    // QString() compares equal to a null and to an empty string, so this finds an argument typed
    // as "".
    if (upload && settings.arguments.contains(QString()))
        return Usage(output, QStringLiteral("a file name must not be empty"));
    // An option that makes sense for upload alone belongs in this list; otherwise the other
    // commands would accept it and ignore it. The name in the message is the option's first, the
    // only one each has.
    for (const QCommandLineOption* option : {&jsonLines, &jobs, &retries, &recursive, &followLinks, &verify, &noCache,
                                             &dryRun, &include, &exclude, &filesFrom, &null}) {
        if (!upload && parser.isSet(*option))
            return Usage(output, QStringLiteral("--%1 is an option of upload only").arg(option->names().first()));
    }
    if (parser.isSet(json) && parser.isSet(jsonLines))
        return Usage(output, QStringLiteral("--json and --json-lines exclude each other"));
    // Runs for the other commands too, where the default passes.
    if (!ParseCount(parser.value(jobs), 1, 64, settings.jobs))
        return Usage(output,
                     QStringLiteral("bad number of jobs \"%1\" (a whole number from 1 to 64)").arg(parser.value(jobs)));
    if (!ParseCount(parser.value(retries), 0, 10, settings.retries))
        return Usage(
            output,
            QStringLiteral("bad number of retries \"%1\" (a whole number from 0 to 10)").arg(parser.value(retries)));
    settings.recursive = parser.isSet(recursive);
    settings.followLinks = parser.isSet(followLinks);
    settings.verify = parser.isSet(verify);
    settings.hashCache = !parser.isSet(noCache);
    // Links are followed only inside directories, and directories are taken only with --recursive,
    // so the option alone is refused rather than left without effect.
    if (settings.followLinks && !settings.recursive)
        return Usage(output, QStringLiteral("--follow-links needs --recursive"));
    settings.dryRun = parser.isSet(dryRun);
    if (parser.isSet(null) && !parser.isSet(filesFrom))
        return Usage(output, QStringLiteral("--null needs --files-from"));
    // value() returns just the last of several, so the earlier lists would be dropped without a
    // word.
    if (parser.values(filesFrom).size() > 1)
        return Usage(output, QStringLiteral("--files-from is given once"));
    {
        // The raw arguments go along with the parsed values because only they show how the two
        // options were mixed.
        QString error;
        if (!AddFilterRules(arguments, parser.values(include), parser.values(exclude), settings.filter, error))
            return Usage(output, error);
    }

    // The program says each failure itself: the library's own records of
    // it come only when asked for, here or in ZENTORQ_LOG_LEVEL.
    zentorq::LogLevel level = zentorq::LogLevel::Off;
    // A failed parse ends the run here, so below this point level is either the one asked for or
    // still Off.
    if (parser.isSet(logLevel) && !zentorq::IOrqLogger::ParseLevel(parser.value(logLevel), level))
        return Usage(
            output,
            QStringLiteral("unknown log level \"%1\" (debug, info, warn, error or off)").arg(parser.value(logLevel)));
    // The option wins over the variable. With neither, Off is set; with the variable alone, the
    // level is left as the library has it.
    if (parser.isSet(logLevel) || !qEnvironmentVariableIsSet("ZENTORQ_LOG_LEVEL"))
        zentorq::IOrqLogger::SetLevel(level);

    if (parser.isSet(timeout)) {
        bool ok = false;
        const double seconds = parser.value(timeout).toDouble(&ok);
        // Up to a day: the time-outs are held as int milliseconds.
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
            return Usage(
                output,
                QStringLiteral("bad time-out \"%1\" (seconds, more than 0, at most 86400)").arg(parser.value(timeout)));
        // 1.5 becomes 1500. A tiny value such as 0.0004 would round to 0 and is raised to 1
        // millisecond; the largest, 86400, gives 86400000, which fits an int.
        const int milliseconds = std::max(1, int(std::lround(seconds * 1000)));
        // The two setters hold separate defaults and need the same value. Without --timeout
        // neither is called and the library's own defaults stand.
        zentorq::CustomReplyBase::SetDefaultTimeout(milliseconds);
        zentorq::ComponentCommonUtils::SetTimeout(std::chrono::milliseconds(milliseconds));
    }

    if (parser.isSet(endpoint)) {
        if (!IsEndpoint(parser.value(endpoint)))
            return Usage(output, QStringLiteral("invalid endpoint \"%1\" (an http or https URL without query)")
                                     .arg(parser.value(endpoint)));
        settings.endpoint = parser.value(endpoint);
    } else {
        // Checked like a typed address, but with a message that names the variable, so the user
        // knows where to mend it.
        settings.endpoint = QString::fromStdWString(zentorq::EnvService::GetPyloApiEndPoint());
        if (!IsEndpoint(settings.endpoint))
            return Usage(output, QStringLiteral("invalid endpoint \"%1\" in PYLO_API_ENDPOINT (an http or https URL)")
                                     .arg(settings.endpoint));
    }
    // The library joins paths to the base as it is given ("api/" and "/x"
    // make "api//x"); as typed, "api/" means "api".
    while (settings.endpoint.endsWith(QLatin1Char('/')) && QUrl(settings.endpoint).path().size() > 1)
        settings.endpoint.chop(1);
    zentorq::EnvService::SetPyloApiEndPoint(settings.endpoint.toStdWString());

    // Only from a file or the environment: a command line is visible to every user.
    QString token = qEnvironmentVariable("PYLO_TOKEN");
    // Kept beside the token so that a later message can name the source without showing the value.
    settings.tokenSource = QStringLiteral("PYLO_TOKEN");
    if (parser.isSet(tokenFile)) {
        QString error;
        const std::optional<QString> fromFile = ReadTokenFile(parser.value(tokenFile), error);
        if (!fromFile)
            return Usage(output, error);
        // A token file wins over PYLO_TOKEN, even when both are set; a file that cannot be read
        // ends the run and does not fall back to the variable.
        token = *fromFile;
        settings.tokenSource = QStringLiteral("the token file %1").arg(parser.value(tokenFile));
    }
    // Every request needs one: said before any file is read.
    if (token.isEmpty()) {
        // Goes through Error and not Usage, as the message already says what to do; the exit
        // status is the same.
        output.Error(QStringLiteral("no token given: set PYLO_TOKEN, or name a file that holds it with --token-file"));
        return kUsageError;
    }
    if (parser.isSet(filesFrom)) {
        QString error;
        // Read after the token check, so a run without a token does not first wait for a list on
        // standard input.
        const std::optional<QStringList> paths = ReadPathList(parser.value(filesFrom), parser.isSet(null), &error);
        if (!paths)
            return Usage(output, error);
        // The earlier check saw only the names typed on the command line; the same rule has to
        // hold for the list.
        if (paths->contains(QString()))
            return Usage(output, QStringLiteral("a file name must not be empty"));
        // Paths from the list come after those typed, which keep their order.
        settings.arguments += *paths;
    }
    // The store knows a user by the token alone.
    zentorq::UserService::SignIn(std::wstring(), token.toStdWString());
    // Nothing returned means go on: settings is complete, and the library has its endpoint and
    // token.
    return std::nullopt;
}
