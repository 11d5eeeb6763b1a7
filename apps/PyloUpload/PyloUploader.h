#pragma once

#include "PyloUpload/PyloUploadResult.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "ZentOrqStoreService/PyloUploadPolicy.h"
#include "pyloupload_export.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace zentorq {

// Puts one file into the store: hashes it while streaming it from disk, asks
// for its object key, and only when the store has none asks for an upload
// policy and posts the file to the storage. Lives on the thread that runs the
// Qt event loop; finished() is always emitted, never from inside a call.
class PYLOUPLOAD_EXPORT PyloUploader : public QObject {
    Q_OBJECT
public:
    enum class RequestForm {
        Asynchronous, // GetObjectKey / GetUploadPolicy
        Blocking      // GetObjectKeyByHttp / GetUploadPolicyByHttp; the post stays asynchronous
    };

    explicit PyloUploader(QObject* parent = nullptr);
    explicit PyloUploader(const PyloStoreClient& client, QObject* parent = nullptr);
    ~PyloUploader() override;

    void SetRequestForm(RequestForm form) { m_form = form; }
    RequestForm Form() const { return m_form; }

    // Starts putting the file into the store; false (and no finished()) while
    // another upload of this uploader is still running.
    bool Upload(const QString& filePath);
    // Posts the file under a policy the caller already holds, with no look-up.
    bool PostFile(const QString& filePath, const PyloUploadPolicy& policy);

    bool IsFinished() const { return m_finished; }
    const PyloUploadResult& Result() const { return m_result; }

    // MD5 of everything the device still has to give, read in pieces; empty
    // when it cannot be read.
    static QString Md5Of(QIODevice& device);

signals:
    void hashed(const QString& md5);
    void progress(qint64 bytesSent, qint64 bytesTotal);
    void finished();

private:
    // Opens and hashes the file; false when it cannot be read (finished() follows).
    bool Start(const QString& filePath);
    void OnObjectKey(const std::wstring& key, const std::wstring& error);
    void OnPolicy(const std::shared_ptr<PyloUploadPolicy>& policy, const std::wstring& error);
    void Post(const PyloUploadPolicy& policy);
    void OnPostFinished();
    void Fail(const QString& error);
    void Finish();

    PyloStoreClient m_client;
    RequestForm m_form = RequestForm::Asynchronous;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QObject> m_pending; // the custom reply being waited for
    QPointer<QNetworkReply> m_post;
    PyloUploadResult m_result;
    bool m_running = false;
    bool m_finished = false;
};

} // namespace zentorq
