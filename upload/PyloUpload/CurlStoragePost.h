#pragma once

#include "PyloUpload/StoragePost.h"
#include "pyloupload_export.h"

#include <memory>

namespace zentorq {

// The storage post through libcurl's multi interface. One worker thread of the
// process, started by the first post, drives every transfer and reads their
// sources in large pieces; results and progress come back queued to the
// thread that called Start(). One post at a time per object: a Start() while
// one runs is ignored. Destroying the object mid-transfer drops the transfer.
// The source must block like a file: a read of 0 before its size is a file
// that got shorter. The worker stops and is joined when the process exits.
class PYLOUPLOAD_EXPORT CurlStoragePost : public StoragePost {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CurlStoragePost)
public:
    explicit CurlStoragePost(QObject* parent = nullptr);
    ~CurlStoragePost() override;

    void Start(const Form& form, std::unique_ptr<QIODevice> source, int timeoutMs) override;
    void Abort() override;

    struct PYLOUPLOAD_NO_EXPORT Transfer; // one post as the worker thread holds it

private:
    void OnProgress(const std::shared_ptr<Transfer>& transfer, qint64 sent, qint64 total);
    void OnFinished(const std::shared_ptr<Transfer>& transfer);
    void Finish(Failure failure, const QString& text);

    std::shared_ptr<Transfer> m_transfer;
    qint64 m_lastSent = -1;
    bool m_busy = false; // from Start() until finished() is emitted
};

} // namespace zentorq
