#pragma once

#include "StoragePeer.h"

#include <QProcess>
#include <QTemporaryDir>

namespace zentorq::test {

// s3rver (an S3 emulator from npm, pinned in package.json) on 127.0.0.1 and a
// free port, with an empty directory and the bucket created at start. It
// checks the signatures of HEAD and GET against its fixed credentials, not
// those of POST uploads; its log tells what it stored.
class S3rverPeer : public StoragePeer {
public:
    S3rverPeer(const S3rverPeer&) = delete;
    S3rverPeer& operator=(const S3rverPeer&) = delete;
    static constexpr const char* kName = "s3rver";

    S3rverPeer();
    ~S3rverPeer() override;

    bool Start() override;
    int StoredUploads() override;
    QByteArray Log() override;

    // Where s3rver keeps the bytes of an object.
    QString ObjectFile(const QString& key) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_log;
};

} // namespace zentorq::test
