#include "ServiceSettings.h"

#include "PyloStoreService/ObjectScrub.h"
#include "PyloStoreService/StoreServer.h"

#include <QCoreApplication>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

using zentorq::storeservice::StoreServer;

namespace {

// One signed request on the bucket: wrong credentials, a missing bucket or no
// storage fail the start at once, not the first upload. Returns an exit status
// when the run ends here, else nothing.
std::optional<int> AskStorage(const ServiceSettings& settings)
{
    if (settings.storageCheck == ServiceSettings::StorageCheck::None)
        return std::nullopt;
    const auto& config = settings.config;
    std::string why;
    if (!zentorq::storeservice::CheckStorage(config, &why)) {
        std::fprintf(stderr, "pylo-store-service: storage check failed: %s\n", why.c_str());
        return 1;
    }
    if (settings.storageCheck == ServiceSettings::StorageCheck::Only) {
        std::printf("storage check passed: bucket %s at %s answers\n", config.bucket.c_str(),
                    config.storageEndpoint.c_str());
        return 0;
    }
    return std::nullopt;
}

// Exit status of a scrub that could not read or move aside an object: the pass is not whole.
constexpr int kScrubIncomplete = 3;

// --scrub: one pass under the data directory's lock; log lines on stderr, the summary on stdout.
int Scrub(const ServiceSettings& settings)
{
    std::string error;
    const auto summary = zentorq::storeservice::ScrubDataDir(settings.config, &error);
    if (!summary)
        return Refuse(QString::fromStdString(error));
    std::printf("scrub of %s: %s\n", qPrintable(settings.config.dataDir),
                zentorq::storeservice::SummaryText(*summary).c_str());
    std::fflush(stdout);
    if (summary->errors > 0)
        return kScrubIncomplete;
    return summary->bad > 0 ? 1 : 0;
}

// Serves until SIGINT or SIGTERM, drains for the time asked, then stops.
int Serve(const ServiceSettings& settings)
{
    // Blocked before the workers start, so they inherit the mask and only sigwait sees the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    StoreServer service(settings.config);
    std::string error;
    if (!service.Start(&error))
        return Refuse(QString::fromStdString(error));
    std::printf("pylo-store-service listening on %s\n", service.BaseUrl().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (settings.drainSeconds > 0) {
        service.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<qint64>(settings.drainSeconds * 1000)));
    }
    // Requests under way get their grace time; a second signal is not waited for.
    service.Stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // As QCoreApplication's constructor does on Unix: the arguments, file names and
    // system messages are in the user's locale.
    std::setlocale(LC_ALL, "");
    QCoreApplication::setApplicationName(QStringLiteral("pylo-store-service"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PYLO_STORE_SERVICE_VERSION));

    ServiceSettings settings;
    if (const std::optional<int> status = Configure(argc, argv, settings))
        return *status;
    if (settings.scrubOnly)
        return Scrub(settings);
    if (const std::optional<int> status = AskStorage(settings))
        return *status;
    return Serve(settings);
}
