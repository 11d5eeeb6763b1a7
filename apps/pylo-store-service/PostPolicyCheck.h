#pragma once

#include <QByteArray>
#include <QDateTime>

#include <map>
#include <string>

namespace zentorq::storeservice {

// A refusal in S3's terms; status 0 means the upload is accepted.
struct S3Error {
    int status = 0;
    QByteArray code;
    QByteArray message;

    bool Ok() const { return status == 0; }
    // <?xml ...?><Error><Code>..</Code><Message>..</Message></Error>
    std::string Xml() const;
};

// What a browser-style POST upload delivered, the file already on disk.
struct UploadForm {
    std::map<std::string, std::string> fields; // names in lower case, as S3 compares them
    bool hasFile = false;
    qint64 fileSize = 0;
    QByteArray fileMd5; // lower-case hex
};

struct PolicyCheckSettings {
    QByteArray bucket;
    QByteArray accessKeyId;
    QByteArray region;
    QByteArray secretKey;
    qint64 maxSize = 0;
};

// Checks the form as S3 would: fields, credential, signature, expiration,
// every condition, no unsigned fields, size, and the content against the
// content-addressed key. On success md5 is the key's digest.
S3Error CheckPostUpload(const UploadForm& form, const PolicyCheckSettings& settings, const QDateTime& now,
                        QByteArray* md5);

// A lower-case 32-digit hex MD5 or an empty array.
QByteArray NormalisedMd5(const std::string& text);

} // namespace zentorq::storeservice
