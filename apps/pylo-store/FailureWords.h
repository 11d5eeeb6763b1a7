#pragma once

#include <QString>

#include <string>

struct Settings;

// The words the program says a failed request of the store in, one per cause
// whichever form asked (asynchronous, blocking, an upload's look-up or policy
// request): a refused token names the endpoint and where the token came from
// (never the token), a store that cannot be reached is said as the upload's
// words say a storage that cannot be. Any other text stays the library's.
class FailureWords {
public:
    explicit FailureWords(const Settings& settings);

    // Whether the library's text is the store's 401 or 403: every other
    // request would fail the same way.
    static bool RefusesToken(const QString& text);
    QString TokenRefused() const;
    // The library's text (a " (tried n times)" after it kept) in the program's
    // words. timedOut: the request's own time-out had run out.
    QString OfStore(const QString& text, bool timedOut) const;
    QString OfStore(const std::wstring& text, bool timedOut) const;

private:
    QString m_endpoint;
    QString m_hostPort;
    QString m_tokenSource;
};
