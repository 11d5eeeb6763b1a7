#pragma once

#include "PyloUpload/PyloUploadResult.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <string>

namespace zentorq {

class StoragePost;

// How the answers of the store and of the storage read, in one place: which
// failures are tried again, which kind each one is, and the words it is said
// in. The uploader only acts on what this says.

// The failures a step is tried again after.
bool TriedAgain(PyloUploadError kind);
// Whether the same upload, started again as it is, may succeed.
bool RetryMayHelp(PyloUploadError kind);

// One row of the answers' table: an answer reads by the first row whose
// status (firstStatus..lastStatus) or S3 code it carries.
struct AnswerRow {
    int firstStatus;
    int lastStatus;
    const char* code;        // the S3 error's Code; null: matched by status alone
    PyloUploadError storage; // the kind when the storage answers so
    PyloUploadError store;   // the kind when the store does
    const char* head;        // a storage failure's message starts so
    bool namesTries;         // " (tried n times)" follows the head
};
// The row an answer reads by; code may be empty. There is always one.
const AnswerRow& AnswerRowFor(int status, const QString& code);

// " (tried n times)" after more than one attempt, else nothing.
QString TriesText(int attempts);

// Code and Message of an S3-style <Error> document; both empty for anything else.
struct StorageError {
    QString code;
    QString message;
};
StorageError ReadStorageError(const QByteArray& body);
// An answer's first words, for a message: printable, one line, short.
QString FirstWords(const QByteArray& body);
// An ETag as the hex digest it quotes, lower case.
QString EtagDigest(const QByteArray& etag);
// Why a 2xx answer does not say that the storage holds the file's bytes; empty when it does.
// An ETag must be the MD5 (a POST upload is a single part), and a body must be an S3 PostResponse.
// confirmed: whether an ETag (the header's or the PostResponse's) named the MD5.
QString DoubtAboutReceipt(int status, const QByteArray& etagHeader, const QByteArray& body, const QString& md5,
                          bool* confirmed = nullptr);

// A post's source failed: the file is no longer the one hashed, or cannot be read.
PyloUploadError SourceFailureKind(const QString& text);

// What one storage post came to: the bytes stored (kind None), or a failure
// with its kind and its words.
struct StorageReceipt {
    PyloUploadError kind = PyloUploadError::None;
    QString error;
    int status = 0; // of the answer; 0 without one
    // What the result keeps of the storage's answer to a failed post.
    int storageStatus = 0;
    QString storageCode;
    QString storageMessage;
    std::optional<std::chrono::seconds> retryAfter; // the answer's, for the next try
    // Refused for the policy itself (its signature, its key id, its age): a new one may pass.
    bool refusedPolicy = false;
    // A 2xx that named no ETag: the file counts only once the store lists it.
    bool unconfirmed = false;

    bool Stored() const { return kind == PyloUploadError::None; }
};
// attempts: posts made so far, for the words of a failure tried more than once.
StorageReceipt ReadStorageReceipt(const StoragePost& post, const QString& md5, int attempts);

// A failed look-up or policy request, read from the client library's text.
// timedOut: the request's own time-out had run out, so no answer means a time-out.
struct StoreFailure {
    PyloUploadError kind = PyloUploadError::None;
    QString error;
    int status = 0; // the text's HTTP status; 0 without one
};
StoreFailure ReadStoreFailure(const std::wstring& error, bool timedOut, int attempts);

} // namespace zentorq
