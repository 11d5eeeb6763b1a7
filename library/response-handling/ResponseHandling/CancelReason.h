#pragma once

// Qt reports every aborted reply as "Operation canceled", a user's abort() and
// a limit alike. Whoever aborts a reply for a limit of its own (a time-out, a
// size bound) leaves the reason on the reply first, and the reply check
// reports that instead.

#include <QNetworkReply>
#include <QString>
#include <QVariant>

namespace zentorq {
namespace detail {

inline constexpr char kCancelReasonProperty[] = "zentorqCancelReason";

// Aborts the reply, saying why.
inline void CancelFor(QNetworkReply& reply, const QString& reason)
{
    reply.setProperty(kCancelReasonProperty, reason);
    reply.abort();
}

// The reason left by CancelFor; empty for a reply that was not cancelled so.
inline QString CancelReason(const QNetworkReply& reply) { return reply.property(kCancelReasonProperty).toString(); }

} // namespace detail
} // namespace zentorq
