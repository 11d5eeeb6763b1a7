#include "Commands.h"

#include "BatchTotals.h"
#include "FailureWords.h"
#include "ProgressBar.h"
#include "Terminal.h"
#include "UploadJson.h"

#include "PyloUpload/PyloUploadQueue.h"
#include "PyloUpload/PyloUploader.h"
#include "PyloUpload/internal/ServiceMessageHandler.h"
#include "ZentOrqStoreService/PyloStoreClient.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

using zentorq::CustomReply;
using zentorq::CustomReplyBase;
using zentorq::PyloStoreClient;
using zentorq::PyloUploadPolicy;

namespace {

const char kNoPolicy[] = "the store answered without an upload policy";

// Lets a unique_ptr own a reply yet leave its deletion to the event loop, so an object whose
// finished signal is still being delivered is not destroyed in the middle of it.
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

// Shared by both request forms, so their output is the same.
int PrintPolicy(const PyloUploadPolicy& policy, const Output& output)
{
    const QString host = QString::fromStdWString(policy.Host());
    const QString objectKey = QString::fromStdWString(policy.ObjectKey());
    if (output.Json()) {
        // A list of [name, value] pairs instead of an object: QJsonObject sorts its keys and keeps
        // one value per name, so the order of the form fields and any repeated name would be lost.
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

// Which of the files are under way; the bar names the first, the oldest one.
class FilesUnderWay {
public:
    void Started(int index)
    {
        m_running.insert(index);
        m_everStarted.insert(index);
    }
    void Ended(int index) { m_running.erase(index); }
    // The file's own bytes its post has sent so far.
    void Sent(int index, qint64 bytes) { m_sent[index] = bytes; }
    bool EverStarted(int index) const { return m_everStarted.count(index) > 0; }
    int First() const { return m_running.empty() ? -1 : *m_running.begin(); }
    // What a post sent before it was cut off: an aborted result does not say.
    qint64 SentBeforeCutOff(int index) const
    {
        const auto it = m_sent.find(index);
        return it == m_sent.end() ? 0 : it->second;
    }

private:
    std::set<int> m_running;
    std::set<int> m_everStarted;
    std::map<int, qint64> m_sent;
};

QJsonObject Event(const char* name, QJsonObject fields)
{
    fields.insert(QStringLiteral("event"), QLatin1String(name));
    return fields;
}

// A --json-lines event of a file's end, as it ends.
QJsonObject EndEvent(const QString& path, const zentorq::PyloUploadResult& result, const QString& error, qint64 size)
{
    QJsonObject fields = UploadJson(path, &result, error);
    if (!result.Succeeded())
        return Event("failed", fields);
    fields.remove(QStringLiteral("alreadyStored"));
    if (result.wouldSend)
        return Event("wouldSend", fields); // a dry run's
    if (!result.sameContentAs.isEmpty())
        return Event("sameContent", fields);
    if (result.alreadyStored)
        return Event("alreadyStored", fields);
    fields.insert(QStringLiteral("size"), double(size));
    return Event("stored", fields);
}

// --json-lines: an event as each file starts and as it ends, in the order they happen.
void ConnectEvents(zentorq::PyloUploadQueue& queue, const Output& output,
                   const std::function<QString(int, const zentorq::PyloUploadResult&)>& errorText)
{
    QObject::connect(&queue, &zentorq::PyloUploadQueue::started, &queue, [&queue, &output](int index) {
        output.Object(Event("started", {{QStringLiteral("file"), queue.FilePath(index)},
                                        {QStringLiteral("size"), double(queue.FileSize(index))}}));
    });
    QObject::connect(&queue, &zentorq::PyloUploadQueue::finished, &queue,
                     [&queue, &output, errorText](int index, const zentorq::PyloUploadResult& result) {
                         output.Object(EndEvent(queue.FilePath(index), result,
                                                result.Succeeded() ? QString() : errorText(index, result),
                                                queue.FileSize(index)));
                     });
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
    const int walkRefused = int(entries.size()) - int(files.size());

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
    int interruptStatus = 0; // the exit status of an interruption, once there was one
    FilesUnderWay underWay;
    BatchTotals totals;
    totals.files = int(entries.size());
    QString firstError;
    QJsonArray uploads;
    std::size_t printed = 0;

    // An aborted file's end is the run's stop, not a failure of its own.
    const auto stoppedBy = [&](int index, const zentorq::PyloUploadResult& result) -> QString {
        if (result.errorKind != zentorq::PyloUploadError::Aborted)
            return QString();
        if (interruptStatus != 0)
            return underWay.EverStarted(index) ? QStringLiteral("cut off: interrupted")
                                               : QStringLiteral("not tried: interrupted");
        return tokenRefused ? QStringLiteral("not tried: ") + words.TokenRefused() : QString();
    };
    // The failure in the program's words.
    const auto errorText = [&](int index, const QString& path, const zentorq::PyloUploadResult* result, QString error) {
        if (result && !result->Succeeded())
            error = words.OfStore(error, result->errorKind == zentorq::PyloUploadError::Timeout);
        const QString stopped = result ? stoppedBy(index, *result) : QString();
        if (!stopped.isEmpty())
            error = stopped;
        else if (!settings.recursive && QFileInfo(path).isDir())
            error += QStringLiteral(" (use --recursive)");
        return error;
    };

    // The JSON document is built only when it is asked for: a batch of small
    // files would otherwise pay for an object per file that nobody reads.
    const auto report = [&](const QString& path, int index, const zentorq::PyloUploadResult* result,
                            const QString& rawError) {
        const QString error = errorText(index, path, result, rawError);
        const bool refused = result && FailureWords::RefusesToken(result->error);
        const bool stopped = result && !stoppedBy(index, *result).isEmpty();
        if (output.Json())
            uploads.append(UploadJson(path, result, error));
        if (result && result->Succeeded()) {
            // A file of the same content as another counts with the stored ones.
            ++(result->alreadyStored || !result->sameContentAs.isEmpty() ? totals.alreadyStored : totals.uploaded);
            if (!output.Json() && !output.JsonLines()) {
                output.Line(StoredLine(path, *result));
            }
            return;
        }
        if (interruptStatus != 0 && stopped) {
            // Only the files cut off are named: those waiting are counted.
            if (underWay.EverStarted(index)) {
                Output::Complain(QStringLiteral("%1: %2").arg(path, error));
                ++totals.cutOff;
            } else {
                ++totals.notTried;
            }
            return;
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
        ++(stopped ? totals.notTried : totals.failed);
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
                report(entries[printed].path, index, nullptr, entries[printed].error);
            } else {
                const zentorq::PyloUploadResult& result = queue.Result(index);
                report(entries[printed].path, index, &result, result.error);
                // A dry run's bytes are those it would send.
                if (result.Succeeded() && !result.alreadyStored && result.sameContentAs.isEmpty())
                    totals.bytesSent += queue.FileSize(index);
                else if (result.errorKind == zentorq::PyloUploadError::Aborted)
                    totals.bytesSent += underWay.SentBeforeCutOff(index);
                else if (!result.Succeeded())
                    totals.bytesSent += result.bytesSent;
                totals.retries += result.retries;
            }
        }
    };

    QEventLoop loop;
    if (ProgressBar::Enabled()) {
        QObject::connect(&queue, &zentorq::PyloUploadQueue::batchProgress, &loop,
                         [&](const zentorq::PyloBatchProgress& progress) {
                             // Aborted files count as done: the bar would leap to the end.
                             if (interruptStatus != 0)
                                 return;
                             const int first = underWay.First();
                             bar.Update(progress, progress.filesDone + walkRefused, int(entries.size()),
                                        first >= 0 ? queue.FilePath(first) : QString());
                         });
    }
    // After a refused token no file starts; once those under way have ended
    // (refused too, most likely), the waiting ones end unsent. Only then:
    // aborting a request whose answer is in but not yet handled makes Qt warn.
    int running = 0;
    bool aborting = false;
    QObject::connect(&queue, &zentorq::PyloUploadQueue::started, &loop, [&](int index) {
        ++running;
        underWay.Started(index);
    });
    QObject::connect(&queue, &zentorq::PyloUploadQueue::fileProgress, &loop, [&](int index, qint64 done, qint64) {
        if (queue.Phase(index) == zentorq::PyloUploadPhase::Sending)
            underWay.Sent(index, done);
    });
    QObject::connect(&queue, &zentorq::PyloUploadQueue::finished, &loop,
                     [&](int index, const zentorq::PyloUploadResult& result) {
                         --running;
                         underWay.Ended(index);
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
    if (output.JsonLines()) {
        for (const auto& entry : entries) {
            if (!entry.error.isEmpty())
                output.Object(
                    Event("failed", UploadJson(entry.path, nullptr, errorText(-1, entry.path, nullptr, entry.error))));
        }
        ConnectEvents(queue, output, [&](int index, const zentorq::PyloUploadResult& result) {
            return errorText(index, queue.FilePath(index), &result, result.error);
        });
    }
    QObject::connect(&queue, &zentorq::PyloUploadQueue::finished, &loop, printReady);
    QObject::connect(&queue, &zentorq::PyloUploadQueue::allFinished, &loop, &QEventLoop::quit);
    // The files under way end as aborted; the summary says what was stored.
    OnInterrupt([&](int status) {
        if (interruptStatus != 0 || queue.IsFinished())
            return;
        interruptStatus = status;
        queue.Abort();
    });
    queue.Start(files);
    loop.exec();
    printReady();
    bar.Clear();

    totals.seconds = double(clock.nsecsElapsed()) / 1e9;
    totals.interrupted = interruptStatus != 0;
    totals.dryRun = settings.dryRun;
    totals.skipped = SkippedText(walked.skipped);
    if (output.Json()) {
        QJsonObject object{{QStringLiteral("uploads"), uploads}, {QStringLiteral("totals"), totals.Json()}};
        if (!firstError.isEmpty())
            object.insert(QStringLiteral("error"), firstError);
        output.Object(object);
    } else if (output.JsonLines()) {
        QJsonObject summary = totals.Json();
        if (!firstError.isEmpty())
            summary.insert(QStringLiteral("error"), firstError);
        output.Object(Event("summary", summary));
    }
    Output::Summary(totals.Text());
    if (interruptStatus != 0)
        return interruptStatus;
    return totals.failed + totals.notTried > 0 ? kRequestFailed : 0;
}
