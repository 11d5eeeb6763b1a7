#include "Commands.h"
#include "Output.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QTextCodec>

#include <cstring>

namespace {

#ifndef Q_OS_WIN
// The arguments as UTF-8, whatever the locale: false when one of them is not.
bool DecodeArguments(int argc, char** argv, QStringList& arguments, int& bad)
{
    QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
    for (int i = 0; i < argc; ++i) {
        QTextCodec::ConverterState state;
        const QString text = utf8->toUnicode(argv[i], int(std::strlen(argv[i])), &state);
        if (state.invalidChars > 0 || state.remainingChars > 0) {
            bad = i;
            return false;
        }
        arguments << text;
    }
    return true;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    // Qt's own event loop on the main thread instead of GLib's: it wakes the
    // thread once for any number of events posted to it, where GLib's writes
    // its eventfd for each. Only there: Qt 5.15's HTTP code queues a read
    // after writing a POST whose answer is already in; Qt's loop serves the
    // socket first, and the queued read, finding no reply left, closes the
    // keep-alive connection: a new connection, and a port in TIME_WAIT, for
    // most files of a batch. A thread picks its loop when it starts.
    const bool ownLoop = !qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (ownLoop)
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (ownLoop)
        qunsetenv("QT_NO_GLIB");
    QCoreApplication::setApplicationName(QStringLiteral("pylo-store"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PYLO_STORE_VERSION));
    // The program uses no Qt plugin. Without this, the first network access
    // manager's bearer management loads every bearer plugin (and D-Bus with
    // them), a sixth of a short command's time; requests need none of them.
    QCoreApplication::setLibraryPaths(QStringList());

#ifdef Q_OS_WIN
    // Windows hands the command line over in UTF-16: Qt reads it from there,
    // not from argv's bytes in the ANSI code page.
    const QStringList arguments = QCoreApplication::arguments();
#else
    QStringList arguments;
    int bad = 0;
    if (!DecodeArguments(argc, argv, arguments, bad)) {
        bool json = false;
        bool jsonLines = false;
        for (int i = 1; i < argc; ++i) {
            json = json || std::strcmp(argv[i], "--json") == 0;
            jsonLines = jsonLines || std::strcmp(argv[i], "--json-lines") == 0;
        }
        Output(json, jsonLines).Error(QStringLiteral("argument %1 is not valid UTF-8").arg(bad));
        return kUsageError;
    }
#endif

    Settings settings;
    if (const std::optional<int> status = Configure(arguments, settings))
        return *status;
    const Output output(settings.json, settings.jsonLines);
    if (settings.command == QLatin1String("object-key"))
        return RunObjectKey(settings, output);
    if (settings.command == QLatin1String("policy"))
        return RunPolicy(settings, output);
    return RunUpload(settings, output);
}
