#include "Settings.h"

#include "Output.h"
#include "SecretFile.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/CustomReplyBase.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/IOrqLogger.h"
#include "SiblingInterfaces/UserService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QUrl>

#include <chrono>
#include <cmath>

namespace {

const char kDescription[] =
    "Asks the component store for object keys and upload policies, and uploads files.\n"
    "\n"
    "Commands:\n"
    "  object-key <md5>       the object key the store holds for an MD5 (empty line: none)\n"
    "  policy <md5> <name>    an upload policy for a file\n"
    "  upload <file>...       puts files into the store; a file it already has is not sent\n"
    "                         (--jobs, --retries, --recursive, --follow-links, --verify apply here)\n"
    "\n"
    "Credentials come from PYLO_USER_ID and PYLO_TOKEN, or from --token-file.\n"
    "The endpoint defaults to PYLO_API_ENDPOINT, else http://127.0.0.1:8642/api.\n"
    "Exit status: 0 success, 1 a request failed, 2 usage error.";

struct Command {
    const char* name;
    int minArguments;
    int maxArguments; // -1: no limit
    const char* synopsis;
};

const Command kCommands[] = {
    {"object-key", 1, 1, "object-key <md5>"},
    {"policy", 2, 2, "policy <md5> <name>"},
    {"upload", 1, -1, "upload <file>..."},
};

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
    const std::optional<QByteArray> line = zentorq::ReadSecretFile(path, &why);
    if (!line) {
        error = QStringLiteral("cannot read the token file %1: %2").arg(path, why);
        return std::nullopt;
    }
    if (line->isEmpty()) {
        error = QStringLiteral("the token file %1 holds no token on its first line").arg(path);
        return std::nullopt;
    }
    return QString::fromUtf8(*line);
}

// A whole number within [low, high] from an option's text.
bool ParseCount(const QString& text, int low, int high, int& value)
{
    bool ok = false;
    const int parsed = text.toInt(&ok);
    if (!ok || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

} // namespace

std::optional<int> Configure(const QStringList& arguments, Settings& settings)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption endpoint(QStringLiteral("endpoint"), QStringLiteral("Base address of the store API."),
                                      QStringLiteral("url"));
    const QCommandLineOption sync(QStringLiteral("sync"), QStringLiteral("Use the blocking form of the requests."));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print exactly one JSON object on stdout."));
    const QCommandLineOption logLevel(QStringLiteral("log-level"),
                                      QStringLiteral("Library log records on stderr: debug, info, warn, error or off."),
                                      QStringLiteral("level"), QStringLiteral("error"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), QStringLiteral("Time-out of each request."),
                                     QStringLiteral("seconds"));
    const QCommandLineOption tokenFile(QStringLiteral("token-file"),
                                       QStringLiteral("Read the token from the first line of this file."),
                                       QStringLiteral("file"));
    const QCommandLineOption jobs(QStringLiteral("jobs"), QStringLiteral("upload: files in flight at once, 1 to 64."),
                                  QStringLiteral("n"), QStringLiteral("4"));
    const QCommandLineOption retries(QStringLiteral("retries"),
                                     QStringLiteral("upload: retries of each step after a transient failure, 0 to 10."),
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
    parser.addOptions(
        {endpoint, sync, json, logLevel, timeout, tokenFile, jobs, retries, recursive, followLinks, verify, noCache});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("object-key, policy or upload."));
    parser.addPositionalArgument(QStringLiteral("arguments"), QStringLiteral("The command's arguments."),
                                 QStringLiteral("[arguments...]"));

    const bool parsed = parser.parse(arguments);
    // Known even when parsing failed, so a usage error is JSON too.
    settings.json = parser.isSet(json) || (!parsed && arguments.contains(QStringLiteral("--json")));
    const Output output(settings.json);
    if (!parsed)
        return Usage(output, parser.errorText());
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();

    settings.sync = parser.isSet(sync);
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return Usage(output, QStringLiteral("no command given (object-key, policy or upload)"));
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
    if (count < command->minArguments || (command->maxArguments >= 0 && count > command->maxArguments))
        return Usage(output, QStringLiteral("wrong number of arguments; usage: pylo-store [options] %1")
                                 .arg(QLatin1String(command->synopsis)));
    const bool upload = settings.command == QLatin1String("upload");
    if (!upload && settings.arguments.first().isEmpty())
        return Usage(output, QStringLiteral("the MD5 must not be empty"));
    if (upload && settings.arguments.contains(QString()))
        return Usage(output, QStringLiteral("a file name must not be empty"));
    for (const QCommandLineOption* option : {&jobs, &retries, &recursive, &followLinks, &verify, &noCache}) {
        if (!upload && parser.isSet(*option))
            return Usage(output, QStringLiteral("--%1 is an option of upload only").arg(option->names().first()));
    }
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
    if (settings.followLinks && !settings.recursive)
        return Usage(output, QStringLiteral("--follow-links needs --recursive"));

    zentorq::LogLevel level = zentorq::LogLevel::Error;
    if (!zentorq::IOrqLogger::ParseLevel(parser.value(logLevel), level))
        return Usage(
            output,
            QStringLiteral("unknown log level \"%1\" (debug, info, warn, error or off)").arg(parser.value(logLevel)));
    zentorq::IOrqLogger::SetLevel(level);

    if (parser.isSet(timeout)) {
        bool ok = false;
        const double seconds = parser.value(timeout).toDouble(&ok);
        // Up to a day: the time-outs are held as int milliseconds.
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
            return Usage(
                output,
                QStringLiteral("bad time-out \"%1\" (seconds, more than 0, at most 86400)").arg(parser.value(timeout)));
        const int milliseconds = std::max(1, int(std::lround(seconds * 1000)));
        zentorq::CustomReplyBase::SetDefaultTimeout(milliseconds);
        zentorq::ComponentCommonUtils::SetTimeout(std::chrono::milliseconds(milliseconds));
    }

    if (parser.isSet(endpoint)) {
        if (!IsEndpoint(parser.value(endpoint)))
            return Usage(output, QStringLiteral("invalid endpoint \"%1\" (an http or https URL without query)")
                                     .arg(parser.value(endpoint)));
        zentorq::EnvService::SetPyloApiEndPoint(parser.value(endpoint).toStdWString());
    } else if (!IsEndpoint(QString::fromStdWString(zentorq::EnvService::GetPyloApiEndPoint()))) {
        return Usage(output, QStringLiteral("invalid endpoint \"%1\" in PYLO_API_ENDPOINT (an http or https URL)")
                                 .arg(QString::fromStdWString(zentorq::EnvService::GetPyloApiEndPoint())));
    }

    // Only from a file or the environment: a command line is visible to every user.
    QString token = qEnvironmentVariable("PYLO_TOKEN");
    if (parser.isSet(tokenFile)) {
        QString error;
        const std::optional<QString> fromFile = ReadTokenFile(parser.value(tokenFile), error);
        if (!fromFile)
            return Usage(output, error);
        token = *fromFile;
    }
    if (!token.isEmpty())
        zentorq::UserService::SignIn(qEnvironmentVariable("PYLO_USER_ID").toStdWString(), token.toStdWString());
    return std::nullopt;
}
