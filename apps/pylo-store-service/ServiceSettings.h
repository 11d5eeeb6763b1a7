#pragma once

#include "PyloStoreService/StoreServer.h"

#include <QString>

#include <optional>

// What the command line asked of the service.
struct ServiceSettings {
    zentorq::storeservice::StoreServerConfig config;
    // Between the stop signal and closing the listener, while GET /healthz answers 503.
    double drainSeconds = 0;
    // Whether the storage is asked for the bucket: never, before serving, or instead (--check-storage).
    enum class StorageCheck { None, First, Only };
    StorageCheck storageCheck = StorageCheck::None;
    // --scrub: one pass over the data directory's objects instead of serving.
    bool scrubOnly = false;
};

// Exit status of a refusal: a usage error, or a service that cannot start.
constexpr int kRefused = 2;

// Says on stderr, after the program's name, why the run ends; returns kRefused.
int Refuse(const QString& message);

// Parses the command line, checks it and reads the token and the secret key it names. argc and
// argv are main's: help, the version and the parser's own errors end the process with Qt's texts
// and exit codes, told by an application object made of them. Returns an exit status when the run
// ends here (a usage error), else nothing.
std::optional<int> Configure(int& argc, char** argv, ServiceSettings& settings);
