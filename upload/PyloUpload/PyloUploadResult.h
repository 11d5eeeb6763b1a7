#pragma once

#include <QString>

namespace zentorq {

// What kind of failure ended an upload, for an application to act on (a
// "Sign in" button, a "Retry" button, a friendly message) without reading the
// text, which stays as it always was.
enum class PyloUploadError {
    None,
    NotSignedIn,           // the store answered 401: nobody signed in, or the token is no longer valid
    Refused,               // the store or the storage refused the request (other 4xx, a failure code)
    NotFound,              // the file is not there
    NotRegularFile,        // a directory, FIFO, socket or device
    Unreadable,            // the file cannot be read (permissions, I/O)
    TooLarge,              // larger than the component takes
    ChangedWhileUploading, // the file changed, grew or got shorter between hash and post
    StorageFull,           // the storage has no room
    StorageUnavailable,    // the storage cannot be reached, or failed (5xx, busy)
    ServiceUnavailable,    // the store cannot be reached, or failed (5xx, busy)
    Timeout,               // no answer in time
    BadAnswer,             // an answer the component cannot use (no policy, a bad host)
    Aborted                // Abort() or Cancel()
};

// How one upload ended. error is empty exactly when it succeeded.
struct PyloUploadResult {
    QString filePath;
    QString md5;                // lower-case hexadecimal; empty when the file could not be read
    QString objectKey;          // the key the store holds the file under
    bool alreadyStored = false; // the store had it; nothing was sent
    bool md5FromCache = false;  // md5 came from the hash cache and the store had it: the file was not read
    QString sameContentAs;      // set: the batch's file of the same MD5 that was stored (or, in a dry run, would be);
                                // nothing sent
    bool wouldSend = false;     // a dry run: the store has it not; nothing was sent
    qint64 bytesSent = 0;       // request bytes of the storage post
    int attempts = 0;           // requests of the step that ended the upload, tries again included
    int retries = 0;            // tries again of every step together

    QString error;          // readable text of the failure
    int storageStatus = 0;  // HTTP status of a storage refusal, else 0
    QString storageCode;    // its XML Code, e.g. AccessDenied
    QString storageMessage; // its XML Message

    PyloUploadError errorKind = PyloUploadError::None;
    int status = 0;            // HTTP status of the failed request (store or storage), 0 when none came
    bool retryMayHelp = false; // the same upload, tried again as it is, may succeed

    bool Succeeded() const { return error.isEmpty(); }
};

} // namespace zentorq
