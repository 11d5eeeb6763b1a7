#pragma once

#include "ResponseHandling/IResponseHandler.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <memory>
#include <utility>

namespace zentorq {

// Wraps a reply's handler: when the request failed with a 5xx whose body is
// the service's own envelope (a 502 when its storage fails), the envelope's "message" follows the
// library's text ("... - the service said: storage unavailable: ..."), which
// holds the status and reason only. The library's text comes first, unchanged.
template <typename T>
class ServiceMessageHandler : public IResponseHandler<T> {
public:
    explicit ServiceMessageHandler(std::shared_ptr<IResponseHandler<T>> inner) : m_inner(std::move(inner)) {}

    T Handle(QNetworkReply* reply, std::wstring& errorMessage) override
    {
        const QString said = reply ? Said(*reply) : QString();
        T result = m_inner->Handle(reply, errorMessage);
        if (!errorMessage.empty() && !said.isEmpty())
            errorMessage += (QStringLiteral(" - the service said: ") + said).toStdWString();
        return result;
    }

protected:
    void HandleBody(const QJsonObject&) override {}

private:
    static constexpr qint64 kMaxEnvelope = 64 * 1024;
    static constexpr int kMaxMessage = 300;

    // The envelope's message of a 5xx answer, printable and bounded; empty for
    // any other answer (a 4xx's text is the library's alone).
    static QString Said(QNetworkReply& reply)
    {
        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 500)
            return QString();
        const QJsonDocument document = QJsonDocument::fromJson(reply.peek(kMaxEnvelope));
        QString message = document.object().value(QLatin1String("message")).toString().left(kMaxMessage);
        for (QChar& c : message)
            if (!c.isPrint())
                c = QLatin1Char('?');
        return message.trimmed();
    }

    std::shared_ptr<IResponseHandler<T>> m_inner;
};

// Puts a ServiceMessageHandler around the handler of a reply still under way.
template <typename Reply>
void AddServiceMessage(Reply* reply)
{
    using Result = std::decay_t<decltype(reply->Result())>;
    if (reply && !reply->IsFinished() && reply->ResponseHandler())
        reply->SetResponseHandler(std::make_shared<ServiceMessageHandler<Result>>(reply->ResponseHandler()));
}

} // namespace zentorq
