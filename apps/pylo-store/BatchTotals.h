#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

// What an upload run came to, as the summary line and as JSON.
struct BatchTotals {
    int files = 0; // every file the arguments stand for, refused ones included
    int uploaded = 0;
    int alreadyStored = 0;
    int failed = 0;
    int notTried = 0;     // never started: the token was refused, or the run interrupted
    int cutOff = 0;       // under way when the run was interrupted
    qint64 bytesSent = 0; // of the files stored, and what failed uploads sent before they failed
    int retries = 0;
    double seconds = 0;
    bool interrupted = false;
    bool dryRun = false; // "uploaded" then counts what would be sent, and bytesSent its bytes
    QString skipped;     // what the walk passed over ("skipped: 2 excluded, "), empty when nothing

    // "3 uploaded, 1 already stored, 0 failed, 2.34 GiB sent, 0 retries, 1.52 s" ("would be
    // sent" and "to send" in a dry run),
    // the counts of none left out, "interrupted: " before it when it was.
    QString Text() const;
    // Every field, always, under the names above.
    QJsonObject Json() const;
};
