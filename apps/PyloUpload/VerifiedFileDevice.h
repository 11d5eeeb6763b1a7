#pragma once

#include "pyloupload_export.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QIODevice>
#include <QString>

#include <atomic>

namespace zentorq {

// The file part of a storage post. Reads a regular file in pieces, hashes what
// it hands over and holds to the size that was hashed; the last piece is handed
// over only once the file has been seen to end there and the running MD5 equals
// the expected one. A file that is shorter, longer or different makes reads
// fail (-1) from then on, so no transport can complete the request.
// No signals or timers: one reader may use it on another thread than the one
// that created it.
class PYLOUPLOAD_EXPORT VerifiedFileDevice : public QIODevice {
public:
    static const char kChanged[];
    static const char kShorter[];

    // md5: hexadecimal, as hashed beforehand; size: the bytes that were hashed.
    VerifiedFileDevice(const QString& path, qint64 size, const QString& md5, QObject* parent = nullptr);
    ~VerifiedFileDevice() override;

    // Read-only; refuses what is not a regular file without blocking on it.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    // Only to the start (a transport sending the request again) or where it stands.
    bool seek(qint64 pos) override;

    // True once a read failed; errorString() tells why.
    bool Failed() const { return m_failed; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    qint64 ReadFile(char* data, qint64 maxSize);
    void Hash(const char* data, qint64 length);
    qint64 Fail(const QString& error);

    QString m_path;
    qint64 m_size;
    QByteArray m_md5; // raw
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    int m_fd = -1;
    qint64 m_given = 0;
    bool m_verified = false;
    std::atomic<bool> m_failed{false};
};

} // namespace zentorq
