#pragma once

#include "PyloUpload/StoragePost.h"
#include "pyloupload_export.h"

#include <QPointer>
#include <QTimer>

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
    void OnAnswerDue();
    void End(Failure failure, const QString& text);

    QNetworkAccessManager& m_network;
    QPointer<QNetworkReply> m_reply;
    QPointer<QtStoragePostSource> m_source;
    QString m_host;
    qint64 m_received = 0;
    qint64 m_sent = 0; // request bytes Qt reports written, of m_total
    qint64 m_total = 0;
    int m_timeoutMs = 0;
    // From the body's last byte: Qt's transfer time-out measures only inactivity.
    QTimer m_answerTimer;
    bool m_answerStarted = false;
    bool m_answerLate = false;
    bool m_aborted = false;
    bool m_tooLong = false;
    bool m_ended = false;
};

} // namespace zentorq
