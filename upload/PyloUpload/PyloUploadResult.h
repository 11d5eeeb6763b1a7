#pragma once

#include <QString>

namespace zentorq {

// How one upload ended. error is empty exactly when it succeeded.
struct PyloUploadResult {
    QString filePath;
    QString md5;                // lower-case hexadecimal; empty when the file could not be read
    QString objectKey;          // the key the store holds the file under
    bool alreadyStored = false; // the store had it; nothing was sent
    qint64 bytesSent = 0;       // request bytes of the storage post
    int attempts = 0;           // requests of the step that ended the upload, tries again included

    QString error;          // readable text of the failure
    int storageStatus = 0;  // HTTP status of a storage refusal, else 0
    QString storageCode;    // its XML Code, e.g. AccessDenied
    QString storageMessage; // its XML Message

    bool Succeeded() const { return error.isEmpty(); }
};

} // namespace zentorq
