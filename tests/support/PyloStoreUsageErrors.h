#pragma once

#include <QByteArray>
#include <QList>

#include <ostream>
#include <vector>

namespace zentorq::test {

// A pylo-store command line it must refuse as a usage error: exit status 2,
// nothing on stdout, this message on stderr (and as the "error" of --json),
// never a request.
struct UsageErrorCase {
    const char* label;
    QList<QByteArray> arguments; // raw bytes, need not be UTF-8; "@" stands for a service's endpoint
    const char* environment;     // NAME=value, else null
    const char* message;
};

inline std::ostream& operator<<(std::ostream& out, const UsageErrorCase& c) { return out << c.label; }

// The one table of them, for every test that runs pylo-store.
std::vector<UsageErrorCase> PyloStoreUsageErrors();

// The arguments with "@" replaced by endpoint.
QList<QByteArray> WithEndpoint(const QList<QByteArray>& arguments, const QByteArray& endpoint);

} // namespace zentorq::test
