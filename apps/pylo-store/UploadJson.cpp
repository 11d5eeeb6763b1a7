/*
 * Builds the JSON object that reports one file's upload, in a single pass: the path and any known
 * hash first, then either the success keys with an early return, or the error keys. Optional keys
 * are left out rather than written empty, so a reader must treat a missing key as "no" or
 * "unknown".
 */
#include "UploadJson.h"

using zentorq::PyloUploadError;

QString ErrorKindName(PyloUploadError kind)
{
    // There is no default case, so a compiler that checks switches over enums can point out an
    // enumerator added without a name here.
    switch (kind) {
    case PyloUploadError::None: return QStringLiteral("none");
    case PyloUploadError::NotSignedIn: return QStringLiteral("notSignedIn");
    case PyloUploadError::Refused: return QStringLiteral("refused");
    case PyloUploadError::NotFound: return QStringLiteral("notFound");
    case PyloUploadError::NotRegularFile: return QStringLiteral("notRegularFile");
    case PyloUploadError::Unreadable: return QStringLiteral("unreadable");
    case PyloUploadError::TooLarge: return QStringLiteral("tooLarge");
    case PyloUploadError::ChangedWhileUploading: return QStringLiteral("changedWhileUploading");
    case PyloUploadError::StorageFull: return QStringLiteral("storageFull");
    case PyloUploadError::StorageUnavailable: return QStringLiteral("storageUnavailable");
    case PyloUploadError::ServiceUnavailable: return QStringLiteral("serviceUnavailable");
    case PyloUploadError::Timeout: return QStringLiteral("timeout");
    case PyloUploadError::BadAnswer: return QStringLiteral("badAnswer");
    case PyloUploadError::Aborted: return QStringLiteral("aborted");
    }
    return QStringLiteral("none");
}

QJsonObject UploadJson(const QString& path, const zentorq::PyloUploadResult* result, const QString& error)
{
    QJsonObject entry{{QStringLiteral("file"), path}};
    // Set before success is decided, so a failed upload whose hash was already known still reports
    // it.
    if (result && !result->md5.isEmpty())
        entry.insert(QStringLiteral("md5"), result->md5);
    if (result && result->Succeeded()) {
        // None in a dry run for a file the store lacks.
        if (!result->objectKey.isEmpty())
            entry.insert(QStringLiteral("objectKey"), result->objectKey);
        // Written on every success, even when false; md5FromCache and wouldSend appear only when
        // true.
        entry.insert(QStringLiteral("alreadyStored"), result->alreadyStored);
        if (result->md5FromCache)
            entry.insert(QStringLiteral("md5FromCache"), true);
        if (!result->sameContentAs.isEmpty())
            entry.insert(QStringLiteral("sameContentAs"), result->sameContentAs);
        if (result->wouldSend)
            entry.insert(QStringLiteral("wouldSend"), true);
        return entry;
    }
    entry.insert(QStringLiteral("error"), error);
    // What the walk refuses is a path it could not read.
    entry.insert(QStringLiteral("errorKind"), ErrorKindName(result ? result->errorKind : PyloUploadError::Unreadable));
    // A null result gives status 0 and retryMayHelp false, next to errorKind "unreadable".
    entry.insert(QStringLiteral("status"), result ? result->status : 0);
    entry.insert(QStringLiteral("retryMayHelp"), result && result->retryMayHelp);
    // A storageStatus of 0 leaves out all three storage keys, even if a code or message is set.
    if (result && result->storageStatus) {
        entry.insert(QStringLiteral("storageStatus"), result->storageStatus);
        entry.insert(QStringLiteral("storageCode"), result->storageCode);
        entry.insert(QStringLiteral("storageMessage"), result->storageMessage);
    }
    return entry;
}
