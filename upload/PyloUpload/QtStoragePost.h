#pragma once

#include "PyloUpload/StoragePost.h"
#include "pyloupload_export.h"

#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;

namespace zentorq {

class QtStoragePostSource;

// The storage post through Qt's network access manager and QHttpMultiPart.
// Qt reads the source on the thread of the manager.
class PYLOUPLOAD_EXPORT QtStoragePost : public StoragePost {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QtStoragePost)
public:
    // network must outlive the post.
    explicit QtStoragePost(QNetworkAccessManager& network, QObject* parent = nullptr);
    ~QtStoragePost() override;

    void Start(const Form& form, std::unique_ptr<QIODevice> source, int timeoutMs) override;
    void Abort() override;

private:
    void OnReadyRead();
    void ReadBody(QNetworkReply& reply);
    void OnFinished();
    void End(Failure failure, const QString& text);

    QNetworkAccessManager& m_network;
    QPointer<QNetworkReply> m_reply;
    QPointer<QtStoragePostSource> m_source;
    QString m_host;
    qint64 m_received = 0;
    qint64 m_sent = 0; // request bytes Qt reports written, of m_total
    qint64 m_total = 0;
    bool m_aborted = false;
    bool m_tooLong = false;
    bool m_ended = false;
};

} // namespace zentorq
