#pragma once

#include "PyloStoreService/S3Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// What a browser-style POST upload delivered: the fields before the file, and the file as far as it is known.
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
    QList<QByteArray> olderSecretKeys; // a post signed with one of these is taken too
};

// What checked fields allow the file to be.
struct UploadGrant {
    QByteArray md5; // the content-addressed key's digest
    qint64 minSize = 0;
    qint64 maxSize = 0; // the policy's range within the service's limit
};

// Checks the fields as S3 would before it takes the file: credential,
// signature, expiration, every condition, no unsigned fields, a
// content-addressed key. form.hasFile says whether a file part follows.
std::optional<S3Error> CheckPostFields(const UploadForm& form, const PolicyCheckSettings& settings,
                                       const QDateTime& now, UploadGrant* grant);

// Checks the received file against what the fields granted: size and MD5.
std::optional<S3Error> CheckPostContent(const UploadForm& form, const UploadGrant& grant);

// A lower-case 32-digit hex MD5 or an empty array.
QByteArray NormalisedMd5(const std::string& text);
// Whether text is a 32-digit hex MD5; if so, *md5 is it in lower case.
bool NormaliseMd5(std::string_view text, std::string* md5);

} // namespace zentorq::storeservice
