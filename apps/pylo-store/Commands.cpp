#include "Commands.h"

#include "FailureWords.h"
#include "ProgressBar.h"

#include "PyloUpload/PyloUploadQueue.h"
#include "PyloUpload/PyloUploader.h"
#include "PyloUpload/internal/ServiceMessageHandler.h"
#include "ZentOrqStoreService/PyloStoreClient.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <vector>

using zentorq::CustomReply;
using zentorq::CustomReplyBase;
using zentorq::PyloStoreClient;
using zentorq::PyloUploadPolicy;

namespace {

const char kNoPolicy[] = "the store answered without an upload policy";

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Runs the event loop until the custom reply has finished; a failure carries
// the service's own message. timedOut: its time-out had run out by then.
template <typename T>
std::unique_ptr<CustomReply<T>, DeleteLater> Wait(CustomReply<T>* reply, bool& timedOut)
{
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<CustomReply<T>, DeleteLater> owned(reply);
    AddServiceMessage(reply);
    if (!reply->IsFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &CustomReplyBase::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    timedOut = clock.elapsed() >= CustomReplyBase::DefaultTimeout();
    return owned;
}

int PrintPolicy(const PyloUploadPolicy& policy, const Output& output)
{
    const QString host = QString::fromStdWString(policy.Host());
    const QString objectKey = QString::fromStdWString(policy.ObjectKey());
    if (output.Json()) {
        QJsonArray fields;
        for (const auto& [name, value] : policy.GetFormParameters())
            fields.append(QJsonArray{QString::fromStdWString(name), QString::fromStdWString(value)});
        output.Object({{QStringLiteral("host"), host},
                       {QStringLiteral("objectKey"), objectKey},
                       {QStringLiteral("formParameters"), fields}});
        return 0;
    }
    output.Line(QStringLiteral("host: ") + host);
    output.Line(QStringLiteral("objectKey: ") + objectKey);
    for (const auto& [name, value] : policy.GetFormParameters())
        output.Line(QString::fromStdWString(name) + QLatin1Char('=') + QString::fromStdWString(value));
    return 0;
}

} // namespace

int RunObjectKey(const Settings& settings, const Output& output)
{
    const std::wstring md5 = settings.arguments.at(0).toStdWString();
    const PyloStoreClient client;
    QString key;
    if (settings.sync)
        key = QString::fromStdWString(client.GetObjectKeyByHttp(md5));
    // The blocking form's empty answer is a failure or no key alike: the
    // asynchronous form, asked once, tells which.
    if (key.isEmpty()) {
        bool timedOut = false;
        const auto reply = Wait(client.GetObjectKey(md5), timedOut);
        if (!reply->ErrorMessage().empty()) {
            output.Error(FailureWords(settings).OfStore(reply->ErrorMessage(), timedOut));
            return kRequestFailed;
        }
        key = QString::fromStdWString(reply->Result());
    }
    if (output.Json())
        output.Object({{QStringLiteral("objectKey"), key}});
    else
        output.Line(key);
    return 0;
}

int RunPolicy(const Settings& settings, const Output& output)
{
    const std::wstring md5 = settings.arguments.at(0).toStdWString();
    const std::wstring name = settings.arguments.at(1).toStdWString();
    const PyloStoreClient client;
    if (settings.sync) {
        if (const std::shared_ptr<PyloUploadPolicy> policy = client.GetUploadPolicyByHttp(md5, name))
            return PrintPolicy(*policy, output);
    }
    // Also after the blocking form's empty answer, which does not say why.
    bool timedOut = false;
    const auto reply = Wait(client.GetUploadPolicy(md5, name), timedOut);
    if (!reply->ErrorMessage().empty()) {
        output.Error(FailureWords(settings).OfStore(reply->ErrorMessage(), timedOut));
        return kRequestFailed;
    }
    if (!reply->Result()) {
        output.Error(QString::fromLatin1(kNoPolicy));
        return kRequestFailed;
    }
    return PrintPolicy(*reply->Result(), output);
}

namespace {

// What the walk passed over, for the summary ("" when nothing).
QString SkippedText(const zentorq::PyloWalkSkipped& skipped)
{
    QStringList parts;
    const auto add = [&parts](int count, const char* one, const char* many) {
        if (count > 0)
            parts << QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
    };
    add(skipped.excluded, "excluded", "excluded");
    add(skipped.links, "link not followed", "links not followed");
    add(skipped.special, "special file", "special files");
    add(skipped.badNames, "name not readable", "names not readable");
    return parts.isEmpty() ? QString() : QStringLiteral("skipped: %1, ").arg(parts.join(QStringLiteral(", ")));
}

// The line of a file that went, or would go in a dry run.
QString StoredLine(const QString& path, const zentorq::PyloUploadResult& result)
{
    if (result.wouldSend)
        return QStringLiteral("%1: would be sent").arg(path);
    if (!result.sameContentAs.isEmpty()) {
        if (!result.alreadyStored)
            return QStringLiteral("%1: same content as %2; would not be sent").arg(path, result.sameContentAs);
        return QStringLiteral("%1: %2 (same content as %3; nothing sent)")
            .arg(path, result.objectKey, result.sameContentAs);
    }
    if (result.alreadyStored)
        return QStringLiteral("%1: %2 (already stored; nothing sent)").arg(path, result.objectKey);
    return QStringLiteral("%1: %2 (uploaded)").arg(path, result.objectKey);
}

} // namespace

int RunUpload(const Settings& settings, const Output& output)
{
    QElapsedTimer clock;
    clock.start();
    zentorq::PyloUploadQueue::WalkOptions walk;
    walk.recursive = settings.recursive;
    walk.followLinks = settings.followLinks;
    if (!settings.filter.IsEmpty())
        walk.filter = &settings.filter;
    const zentorq::PyloWalk walked = zentorq::PyloUploadQueue::Walk(settings.arguments, walk);
    const std::vector<zentorq::PyloUploadQueue::PathEntry>& entries = walked.entries;
    QStringList files;
    std::vector<int> fileIndex; // per entry: its index in the queue, -1 when the walk refused it
    for (const auto& entry : entries) {
        fileIndex.push_back(entry.error.isEmpty() ? int(files.size()) : -1);
        if (entry.error.isEmpty())
            files << entry.path;
    }

    zentorq::PyloUploadQueue queue;
    queue.SetJobs(settings.jobs);
    queue.SetRetries(settings.retries);
    queue.SetVerify(settings.verify);
    if (settings.hashCache)
        queue.SetHashCache(zentorq::PyloUploader::DefaultHashCacheFile());
    queue.SetDryRun(settings.dryRun);
    queue.SetRequestForm(settings.sync ? zentorq::PyloUploader::RequestForm::Blocking
                                       : zentorq::PyloUploader::RequestForm::Asynchronous);
    ProgressBar bar;
    const FailureWords words(settings);
    bool tokenRefused = false; // the batch stops: every other file would be refused the same way
    bool refusalSaid = false;
    int notTried = 0;
    int uploaded = 0, alreadyStored = 0, failed = 0;
    qint64 bytesUploaded = 0; // of the files stored, and what failed uploads sent before they failed
    int retries = 0;
    QString firstError;
    QJsonArray uploads;
    std::size_t printed = 0;

    // The JSON document is built only when it is asked for: a batch of small
    // files would otherwise pay for an object per file that nobody reads.
    const auto report = [&](const QString& path, const zentorq::PyloUploadResult* result, QString error) {
        const bool json = output.Json();
        const bool refused = result && FailureWords::RefusesToken(result->error);
        const bool stopped = tokenRefused && result && result->errorKind == zentorq::PyloUploadError::Aborted;
        if (result && !result->Succeeded())
            error = words.OfStore(error, result->errorKind == zentorq::PyloUploadError::Timeout);
        if (stopped)
            error = QStringLiteral("not tried: ") + words.TokenRefused();
        else if (!settings.recursive && QFileInfo(path).isDir())
            error += QStringLiteral(" (use --recursive)");
        QJsonObject entry;
        if (json) {
            entry.insert(QStringLiteral("file"), path);
            if (result && !result->md5.isEmpty())
                entry.insert(QStringLiteral("md5"), result->md5);
        }
        if (result && result->Succeeded()) {
            // A file of the same content as another counts with the stored ones.
            ++(result->alreadyStored || !result->sameContentAs.isEmpty() ? alreadyStored : uploaded);
            if (json) {
                if (!result->objectKey.isEmpty())
                    entry.insert(QStringLiteral("objectKey"), result->objectKey);
                entry.insert(QStringLiteral("alreadyStored"), result->alreadyStored);
                if (result->md5FromCache)
                    entry.insert(QStringLiteral("md5FromCache"), true);
                if (!result->sameContentAs.isEmpty())
                    entry.insert(QStringLiteral("sameContentAs"), result->sameContentAs);
                if (settings.dryRun)
                    entry.insert(QStringLiteral("wouldSend"), result->wouldSend);
            } else {
                output.Line(StoredLine(path, *result));
            }
        } else {
            if (json) {
                entry.insert(QStringLiteral("error"), error);
                if (result && result->storageStatus) {
                    entry.insert(QStringLiteral("storageStatus"), result->storageStatus);
                    entry.insert(QStringLiteral("storageCode"), result->storageCode);
                    entry.insert(QStringLiteral("storageMessage"), result->storageMessage);
                }
            }
            // The token's refusal is said once, without a file: it is not about one.
            if (refused || stopped) {
                if (!refusalSaid)
                    Output::Complain(words.TokenRefused());
                if (firstError.isEmpty())
                    firstError = words.TokenRefused();
                refusalSaid = true;
            } else {
                Output::Complain(QStringLiteral("%1: %2").arg(path, error));
                if (firstError.isEmpty())
                    firstError = QStringLiteral("%1: %2").arg(path, error);
            }
            ++(stopped ? notTried : failed);
        }
        if (json)
            uploads.append(entry);
    };
    // Results go out in the order of the arguments, each as soon as those before it are in.
    const auto printReady = [&] {
        bool any = false;
        for (; printed < entries.size(); ++printed) {
            const int index = fileIndex[printed];
            if (index >= 0 && !queue.IsDone(index))
                break;
            if (!any)
                bar.Clear();
            any = true;
            if (index < 0) {
                report(entries[printed].path, nullptr, entries[printed].error);
            } else {
                const zentorq::PyloUploadResult& result = queue.Result(index);
                report(entries[printed].path, &result, result.error);
                // A dry run's bytes are those it would send.
                if (result.Succeeded() && !result.alreadyStored && result.sameContentAs.isEmpty())
                    bytesUploaded += queue.FileSize(index);
                else if (!result.Succeeded())
                    bytesUploaded += result.bytesSent;
                retries += result.retries;
            }
        }
    };

    QEventLoop loop;
    if (ProgressBar::Enabled()) {
        QObject::connect(&queue, &zentorq::PyloUploadQueue::progress, &loop, [&](qint64 done, qint64 total) {
            bar.Update(done, total, QStringLiteral("%1 of %2 files").arg(printed).arg(entries.size()));
        });
    }
    // After a refused token no file starts; once those under way have ended
    // (refused too, most likely), the waiting ones end unsent. Only then:
    // aborting a request whose answer is in but not yet handled makes Qt warn.
    int running = 0;
    bool aborting = false;
    QObject::connect(&queue, &zentorq::PyloUploadQueue::started, &loop, [&running] { ++running; });
    QObject::connect(&queue, &zentorq::PyloUploadQueue::finished, &loop,
                     [&](int, const zentorq::PyloUploadResult& result) {
                         --running;
                         if (!tokenRefused && FailureWords::RefusesToken(result.error)) {
                             tokenRefused = true;
                             queue.SetPaused(true);
                         }
                         if (tokenRefused && running == 0 && !aborting) {
                             aborting = true;
                             // Later: the queue is inside its own signal.
                             QMetaObject::invokeMethod(
                                 &queue, [&queue] { queue.Abort(); }, Qt::QueuedConnection);
                         }
                     });
    QObject::connect(&queue, &zentorq::PyloUploadQueue::finished, &loop, printReady);
    QObject::connect(&queue, &zentorq::PyloUploadQueue::allFinished, &loop, &QEventLoop::quit);
    queue.Start(files);
    loop.exec();
    printReady();
    bar.Clear();

    if (output.Json()) {
        QJsonObject object{{QStringLiteral("uploads"), uploads}};
        if (!firstError.isEmpty())
            object.insert(QStringLiteral("error"), firstError);
        output.Object(object);
    }
    QString counts = QStringLiteral("%1 %2, %3 already stored, %4 failed, ")
                         .arg(uploaded)
                         .arg(settings.dryRun ? QStringLiteral("would be sent") : QStringLiteral("uploaded"))
                         .arg(alreadyStored)
                         .arg(failed);
    if (notTried > 0)
        counts += QStringLiteral("%1 not tried, ").arg(notTried);
    counts += SkippedText(walked.skipped);
    Output::Summary(counts + QStringLiteral("%1 bytes, %2 retries, %3 s")
                                 .arg(bytesUploaded)
                                 .arg(retries)
                                 .arg(double(clock.nsecsElapsed()) / 1e9, 0, 'f', 2));
    return failed + notTried > 0 ? kRequestFailed : 0;
}
