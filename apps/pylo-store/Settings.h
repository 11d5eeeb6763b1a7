#pragma once

#include "PyloUpload/PyloPathFilter.h"

#include <QString>
#include <QStringList>

#include <optional>

// What the command line asked for, after the library has been configured.
struct Settings {
    bool json = false;
    bool jsonLines = false; // upload only
    bool sync = false;
    QString command;
    QStringList arguments; // the command's own
    QString endpoint;      // as the requests go to it
    QString tokenSource;   // where the token came from, for messages; never the token
    // upload only
    int jobs = 4;
    int retries = 2;
    bool recursive = false;
    bool followLinks = false;
    bool verify = false;
    bool hashCache = true; // PyloUploader::DefaultHashCacheFile()
    bool dryRun = false;
    zentorq::PyloPathFilter filter; // --include and --exclude, in the order given
};

// Exit status of a usage error: unknown command, wrong arguments, bad option values.
constexpr int kUsageError = 2;
// Exit status of a request or upload that failed.
constexpr int kRequestFailed = 1;

// Parses the command line (already decoded), checks it, and applies the options
// and credentials to the library. Returns an exit status when the run ends here
// (help, version, usage error), else nothing.
std::optional<int> Configure(const QStringList& arguments, Settings& settings);
