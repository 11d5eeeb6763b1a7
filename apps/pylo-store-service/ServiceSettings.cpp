/*
 * Turns the command line, the environment and the secret files into a ServiceSettings, or into an
 * exit status when the run ends here. Configure declares the options, parses them, checks and
 * stores the plain values, and only then reads the token and the keys. That order matters:
 * ReadSecretKeys chooses its source by the storage endpoint and data directory already stored in
 * config. The helpers report failure through a shared refusal text, which Configure passes to
 * Refuse.
 */
#include "ServiceSettings.h"

#include "DataDirSecret.h"
#include "SecretFile.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

using zentorq::storeservice::StoreServerConfig;

namespace {

// The first line of the option's file, else the environment variable's value, trimmed: never
// the command line, which every user can see. None when the file cannot be read, and refusal says why.
std::optional<std::string> ReadSecret(const QCommandLineParser& parser, const QCommandLineOption& file,
                                      const char* variable, const char* what, QString& refusal)
{
    // The file wins whenever the option is given: the variable is not consulted, even if the
    // file's first line is empty. An unset variable gives an empty string, which Configure refuses
    // for the token.
    if (!parser.isSet(file))
        return qEnvironmentVariable(variable).trimmed().toStdString();
    QString why;
    const std::optional<QByteArray> secret = zentorq::ReadSecretFile(parser.value(file), &why);
    if (!secret) {
        refusal = QStringLiteral("cannot read %1 from %2: %3").arg(QLatin1String(what), parser.value(file), why);
        return std::nullopt;
    }
    return secret->toStdString();
}

// The signing key and those it replaces: --secret-key-file's lines, else the environment
// variable, else (with the built-in storage) the data directory's own secret. Empty with an
// external storage given none: the service then signs with a random key of its run.
std::optional<QList<QByteArray>> ReadSecretKeys(const QCommandLineParser& parser, const QCommandLineOption& file,
                                                const StoreServerConfig& config, QString& refusal)
{
    QString why;
    if (parser.isSet(file)) {
        const std::optional<QList<QByteArray>> keys = zentorq::ReadSecretLines(parser.value(file), &why);
        // ReadSecretLines sets no limit on the number of lines, so the limit DataDirSecret keeps
        // for its own file is applied here too.
        if (!keys)
            refusal = QStringLiteral("cannot read a secret key from %1: %2").arg(parser.value(file), why);
        else if (keys->size() > kMaxSecretKeys)
            refusal = QStringLiteral("%1 lists more than %2 keys").arg(parser.value(file)).arg(kMaxSecretKeys);
        // The refusal text doubles as the failure flag, so it must be empty on entry. Configure
        // passes the string it gave ReadSecret, still empty because a failure there has already
        // ended the run.
        return refusal.isEmpty() ? keys : std::nullopt;
    }
    // The variable gives a single key, so a rotation with older keys needs a file. A blank value
    // counts as unset and falls through to the next source.
    const QByteArray variable = qgetenv("PYLO_STORE_SECRET_KEY").trimmed();
    if (!variable.isEmpty())
        return QList<QByteArray>{variable};
    // Must come before DataDirSecret, so that a service with an external storage does not create a
    // secret file it has no use for.
    if (!config.storageEndpoint.empty())
        return QList<QByteArray>();
    // This can write to disk: it creates the data directory and the secret file when they are
    // missing.
    std::optional<QList<QByteArray>> keys = DataDirSecret(config.dataDir, &why);
    if (!keys)
        refusal = why;
    return keys;
}

} // namespace

// Returning the status lets a caller print the reason and leave in one statement, as Configure
// does with its "return Refuse(...)".
int Refuse(const QString& message)
{
    std::fprintf(stderr, "pylo-store-service: %s\n", qPrintable(message));
    return kRefused;
}

// Stops at the first refusal, with settings filled only up to that point, so a caller must not use
// them once a status is returned.
std::optional<int> Configure(int& argc, char** argv, ServiceSettings& settings)
{
    // Option defaults are given as text and go through the same conversion and checks below as
    // values the user types.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local store service for pylo-store, its tests and benchmarks."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address to listen on."),
                                    QStringLiteral("ADDR"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port; 0 picks a free one."),
                                  QStringLiteral("N"), QStringLiteral("8642"));
    const QCommandLineOption basePath(QStringLiteral("base-path"),
                                      QStringLiteral("Path the /stores endpoints live under."), QStringLiteral("PATH"),
                                      QStringLiteral("/api"));
    const QCommandLineOption dataDir(QStringLiteral("data-dir"), QStringLiteral("Where objects are kept."),
                                     QStringLiteral("DIR"), QStringLiteral("./pylo-store-data"));
    const QCommandLineOption tokenFile(QStringLiteral("token-file"),
                                       QStringLiteral("File whose first line is the token (else $PYLO_STORE_TOKEN)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption bucket(QStringLiteral("bucket"), QStringLiteral("Bucket name."), QStringLiteral("NAME"),
                                    QStringLiteral("pylo"));
    const QCommandLineOption endpoint(
        QStringLiteral("storage-endpoint"),
        QStringLiteral(
            "S3-compatible storage (path style) for the policies to point at; object_key asks it with a signed HEAD."),
        QStringLiteral("URL"));
    const QCommandLineOption accessKeyId(QStringLiteral("access-key-id"), QStringLiteral("Access key id to sign with."),
                                         QStringLiteral("ID"), QStringLiteral("PYLOLOCAL"));
    const QCommandLineOption secretKeyFile(
        QStringLiteral("secret-key-file"),
        QStringLiteral("File listing the secret key, then any it replaces, one a line (else $PYLO_STORE_SECRET_KEY, "
                       "else DIR/secret of --data-dir, made on first start, with the built-in storage)."),
        QStringLiteral("FILE"));
    const QCommandLineOption region(QStringLiteral("region"), QStringLiteral("Signing region."),
                                    QStringLiteral("REGION"), QStringLiteral("us-east-1"));
    const QCommandLineOption policyTtl(QStringLiteral("policy-ttl"),
                                       QStringLiteral("Seconds an upload policy stays valid."),
                                       QStringLiteral("SECONDS"), QStringLiteral("900"));
    // 5 shifted left by 30 is 5 GiB, 5368709120 bytes; the cast keeps the shift from overflowing a
    // 32-bit int.
    const QCommandLineOption maxSize(QStringLiteral("max-size"), QStringLiteral("Largest object in bytes."),
                                     QStringLiteral("BYTES"), QString::number(qint64(5) << 30));
    const QCommandLineOption publicRead(QStringLiteral("public-read"),
                                        QStringLiteral("Serve stored objects to GET and HEAD without a signature."));
    const QCommandLineOption storageTimeout(
        QStringLiteral("storage-timeout"),
        QStringLiteral("Seconds the storage endpoint gets to say whether it holds an object."),
        QStringLiteral("SECONDS"), QStringLiteral("5"));
    // The default comes from a fresh StoreServerConfig, so the help text and the service cannot
    // disagree about it.
    const QCommandLineOption threads(QStringLiteral("threads"),
                                     QStringLiteral("Threads serving all connections; 0 takes one per processor."),
                                     QStringLiteral("N"), QString::number(StoreServerConfig().workerThreads));
    const QCommandLineOption maxUnproven(
        QStringLiteral("max-unproven-per-address"),
        QStringLiteral("Connections one client address (an IPv6 /64) may hold before a token or a signed policy of "
                       "ours is checked on them; past it a new one is refused. 0: no limit."),
        QStringLiteral("N"), QString::number(StoreServerConfig().maxUnprovenPerAddress));
    const QCommandLineOption proxyFrom(
        QStringLiteral("proxy-protocol-from"),
        QStringLiteral("Balancers (IP addresses, comma-separated) whose connections open with a PROXY protocol "
                       "header (HAProxy's send-proxy or send-proxy-v2); the client address it names is the one "
                       "limited and logged."),
        QStringLiteral("ADDR[,ADDR]"));
    const QCommandLineOption drain(
        QStringLiteral("drain"),
        QStringLiteral("Seconds between SIGTERM and closing the listener, during which GET /healthz answers 503 and "
                       "requests are still served, each answer closing its connection: behind a load balancer, "
                       "longer than its health check takes to mark this instance down."),
        QStringLiteral("SECONDS"), QStringLiteral("0"));
    const QCommandLineOption checkStorage(
        QStringLiteral("check-storage"),
        QStringLiteral(
            "Ask --storage-endpoint for the bucket with one signed request, say what it answered, and end."));
    const QCommandLineOption skipStorageCheck(
        QStringLiteral("skip-storage-check"),
        QStringLiteral("Start without asking --storage-endpoint for the bucket first."));
    const QCommandLineOption scrub(
        QStringLiteral("scrub"),
        QStringLiteral("Check every stored object of --data-dir against its MD5 and kept SHA-256, move bad ones to "
                       "quarantine/, say what was found, and end: 0 all good, 1 something quarantined, 3 an object "
                       "could not be read or moved."));
    const QCommandLineOption scrubEvery(QStringLiteral("scrub-every"),
                                        QStringLiteral("While serving, scrub the stored objects every this many "
                                                       "hours (a fraction is taken); off unless given."),
                                        QStringLiteral("HOURS"));
    // Shifting right by 20 turns the default's bytes into whole MiB for display; the value is
    // multiplied back to bytes when it is read below.
    const QCommandLineOption scrubRate(
        QStringLiteral("scrub-rate"),
        QStringLiteral("MiB a scrub reads a second, so uploads keep the disk; 0 is unlimited. --scrub is "
                       "unlimited unless given."),
        QStringLiteral("MIB"), QString::number(StoreServerConfig().scrubBytesPerSecond >> 20));
    // A new option must be added to this list as well as declared above, or the parser rejects it
    // as unknown.
    parser.addOptions({scrub,      scrubEvery,     scrubRate,     checkStorage, skipStorageCheck, drain,
                       listen,     port,           basePath,      dataDir,      tokenFile,        bucket,
                       endpoint,   accessKeyId,    secretKeyFile, region,       policyTtl,        maxSize,
                       publicRead, storageTimeout, threads,       maxUnproven,  proxyFrom});
    // Built by hand because QCoreApplication::arguments() needs an application object. The program
    // name stays in front, where parse() expects and skips it.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Nothing while serving needs an application object (no event loop, no
    // QObject); one is made only for the parser to print help, the version
    // or its errors, with Qt's own texts and exit codes.
    if (!parser.parse(arguments) || parser.isSet(help) || parser.isSet(version) ||
        parser.optionNames().contains(QStringLiteral("help-all"))) {
        // For help, the version and parse errors, process() prints its text and exits the program,
        // so the code below runs only after a successful parse.
        const QCoreApplication app(argc, argv);
        parser.process(app);
    }
    if (!parser.positionalArguments().isEmpty())
        return Refuse(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    StoreServerConfig& config = settings.config;
    // Shared by all the conversions below, each of which overwrites it, so it has to be tested
    // before the next one.
    bool ok = false;
    config.listenAddress = parser.value(listen).toStdString();
    config.port = parser.value(port).toInt(&ok);
    // Without the ok test, text such as "abc" would convert to 0 and quietly ask for a free port.
    if (!ok || config.port < 0 || config.port > 65535)
        return Refuse(QStringLiteral("--port must be a number from 0 to 65535"));
    config.policyTtlSeconds = parser.value(policyTtl).toLongLong(&ok);
    if (!ok || config.policyTtlSeconds <= 0)
        return Refuse(QStringLiteral("--policy-ttl must be a positive number of seconds"));
    config.maxSize = parser.value(maxSize).toLongLong(&ok);
    if (!ok || config.maxSize < 0)
        return Refuse(QStringLiteral("--max-size must be a number of bytes"));
    const double storageSeconds = parser.value(storageTimeout).toDouble(&ok);
    if (!ok || !(storageSeconds > 0) || storageSeconds > 3600)
        return Refuse(QStringLiteral("--storage-timeout must be a positive number of seconds, at most 3600"));
    // Fractions of a second survive down to the millisecond: 2.5 becomes 2500.
    config.storageTimeout = std::chrono::milliseconds(static_cast<qint64>(storageSeconds * 1000));
    settings.drainSeconds = parser.value(drain).toDouble(&ok);
    // Zero is allowed here, unlike for the storage timeout, and is the default. The negated
    // comparison again keeps NaN out.
    if (!ok || !(settings.drainSeconds >= 0) || settings.drainSeconds > 300)
        return Refuse(QStringLiteral("--drain must be a number of seconds from 0 to 300"));
    config.publicRead = parser.isSet(publicRead);
    config.workerThreads = parser.value(threads).toInt(&ok);
    if (!ok || config.workerThreads < 0 || config.workerThreads > 64)
        return Refuse(QStringLiteral("--threads must be a number from 0 to 64"));
    // Without the option, config.scrubEvery keeps the value StoreServerConfig gave it.
    if (parser.isSet(scrubEvery)) {
        const double hours = parser.value(scrubEvery).toDouble(&ok);
        // The test is on milliseconds, so truncation cannot turn a tiny interval into zero: 0.5
        // hours is 1800000 ms and passes, 0.0000001 hours is 0.36 ms and is refused. The upper
        // bound, 8760 hours, is 365 days.
        if (!ok || !(hours * 3600 * 1000 >= 1) || hours > 8760)
            return Refuse(QStringLiteral("--scrub-every must be a positive number of hours, at most 8760"));
        config.scrubEvery = std::chrono::milliseconds(static_cast<qint64>(hours * 3600 * 1000));
    }
    const double mib = parser.value(scrubRate).toDouble(&ok);
    // The upper bound keeps the product below, about 1.05e12 bytes, well inside 64 bits.
    if (!ok || !(mib >= 0) || mib > 1e6)
        return Refuse(QStringLiteral("--scrub-rate must be a number of MiB a second from 0 to 1000000"));
    // Fractions of a MiB count: 1.5 becomes 1572864 bytes a second.
    config.scrubBytesPerSecond = static_cast<std::uint64_t>(mib * 1024 * 1024);
    settings.scrubOnly = parser.isSet(scrub);
    // Has to follow the assignment above, which has already stored the option's default; that
    // default is meant for scrubs that share the disk with uploads.
    if (settings.scrubOnly && !parser.isSet(scrubRate))
        config.scrubBytesPerSecond = 0;
    // Both other options need a run of another kind: one repeats scrubs while serving, the other
    // ends after asking the storage.
    if (settings.scrubOnly && (parser.isSet(scrubEvery) || parser.isSet(checkStorage)))
        return Refuse(QStringLiteral("--scrub goes with neither --scrub-every nor --check-storage"));
    config.maxUnprovenPerAddress = parser.value(maxUnproven).toULongLong(&ok);
    // No lower bound is needed, since toULongLong fails on a minus sign.
    if (!ok || config.maxUnprovenPerAddress > 1000000)
        return Refuse(QStringLiteral("--max-unproven-per-address must be a number from 0 to 1000000"));
    // The option has no default, so nothing is added unless it is given. Spaces after commas are
    // allowed: "a, b" yields "a" and "b".
    for (const QString& peer : parser.value(proxyFrom).split(QLatin1Char(','), Qt::SkipEmptyParts))
        config.proxyProtocolFrom.push_back(peer.trimmed().toStdString());
    config.basePath = parser.value(basePath).toStdString();
    config.dataDir = parser.value(dataDir);
    config.bucket = parser.value(bucket).toStdString();
    // This and dataDir must be set before ReadSecretKeys runs below, which reads both.
    config.storageEndpoint = parser.value(endpoint).toStdString();
    config.accessKeyId = parser.value(accessKeyId).toStdString();
    config.region = parser.value(region).toStdString();
    // The defaults are not empty, so this catches an option given an empty value, such as --region
    // "".
    if (config.bucket.empty() || config.accessKeyId.empty() || config.region.empty())
        return Refuse(QStringLiteral("--bucket, --access-key-id and --region must not be empty"));

    if (parser.isSet(checkStorage) && config.storageEndpoint.empty())
        return Refuse(QStringLiteral("--check-storage needs --storage-endpoint"));
    // A scrub serves nothing: no token, no secret.
    if (settings.scrubOnly)
        return std::nullopt;
    // Filled by whichever of the two readers below fails; an empty optional from either comes with
    // its reason here.
    QString refusal;
    const std::optional<std::string> token = ReadSecret(parser, tokenFile, "PYLO_STORE_TOKEN", "a token", refusal);
    if (!token)
        return Refuse(refusal);
    config.token = *token;
    // Catches both an unset or blank variable and a token file whose first line is blank, neither
    // of which ReadSecret treats as a failure.
    if (config.token.empty())
        return Refuse(QStringLiteral("no token: give --token-file FILE or set PYLO_STORE_TOKEN"));
    // Read for --check-storage as well, because its one request is signed.
    const std::optional<QList<QByteArray>> keys = ReadSecretKeys(parser, secretKeyFile, config, refusal);
    if (!keys)
        return Refuse(refusal);
    // With no keys, secretKey is left as it was, and the service makes up its own for the run.
    if (!keys->isEmpty())
        config.secretKey = keys->first().toStdString();
    // Starts at 1 because the first key is the one that signs. A file listing A, B and C gives
    // secretKey A and olderSecretKeys B and C, in that order.
    for (int i = 1; i < keys->size(); ++i)
        config.olderSecretKeys.push_back(keys->at(i).toStdString());

    // --check-storage comes first and so wins over --skip-storage-check when both are given. With
    // neither option, an external endpoint is asked before serving, and the built-in storage
    // leaves the value at None.
    if (parser.isSet(checkStorage))
        settings.storageCheck = ServiceSettings::StorageCheck::Only;
    else if (!config.storageEndpoint.empty() && !parser.isSet(skipStorageCheck))
        settings.storageCheck = ServiceSettings::StorageCheck::First;
    // No status means the settings are complete and the caller should go on with the run they
    // describe.
    return std::nullopt;
}
