#pragma once

#include <QByteArray>

#include <string>
#include <utility>

namespace zentorq::storeservice {

// A refusal in S3's terms. The checks return std::optional<S3Error>: empty when
// the request is accepted.
struct S3Error {
    int status; // 4xx or 5xx
    QByteArray code;
    QByteArray message;

    // <?xml ...?><Error><Code>..</Code><Message>..</Message></Error>
    std::string Xml() const;
};

// S3's codes, with its own texts where the text is always the same.
inline S3Error AccessDenied(QByteArray message = "Access Denied") { return {403, "AccessDenied", std::move(message)}; }
inline S3Error InvalidArgument(QByteArray message) { return {400, "InvalidArgument", std::move(message)}; }
inline const S3Error kMalformedPost{400, "MalformedPOSTRequest",
                                    "The body of your POST request is not well-formed multipart/form-data."};
inline const S3Error kInternalError{500, "InternalError", "We encountered an internal error. Please try again."};
inline const S3Error kNoSuchKey{404, "NoSuchKey", "The specified key does not exist."};
inline const S3Error kNoSuchBucket{404, "NoSuchBucket", "The specified bucket does not exist."};
inline const S3Error kEntityTooLarge{400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size"};
inline const S3Error kInvalidRange{416, "InvalidRange", "The requested range is not satisfiable"};
// What S3 answers a conditional write that loses.
inline const S3Error kPreconditionFailed{412, "PreconditionFailed",
                                         "At least one of the pre-conditions you specified did not hold"};
// Ours, not S3's: not retried, since the disk stays full until someone makes room.
inline const S3Error kInsufficientStorage{507, "InsufficientStorage", "The storage has no room left for this object."};

} // namespace zentorq::storeservice
