#pragma once

#include "PyloUpload/PyloUploadResult.h"

#include <QJsonObject>
#include <QString>

// The JSON form of one file's result, in --json's list and in --json-lines'
// events alike.

// The kind's name in JSON: the enumerator's, lower camel case ("storageFull").
QString ErrorKindName(zentorq::PyloUploadError kind);
// file, md5 (when known), then objectKey and alreadyStored, or error (in the
// program's words), errorKind, status, retryMayHelp and the storage's refusal
// when it gave one. result null: the walk refused the path before any upload.
QJsonObject UploadJson(const QString& path, const zentorq::PyloUploadResult* result, const QString& error);
