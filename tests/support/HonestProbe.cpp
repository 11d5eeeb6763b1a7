/*
 * Sends one ordinary request with one-second connect and read timeouts and compares the whole
 * answer, and lifts the process's descriptor limit.
 */
#include "support/HonestProbe.h"

#include <httplib.h>

#include <sys/resource.h>

namespace zentorq::test {

bool HonestRequestAnswered(int port, const std::string& token)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    const auto result =
        client.Get("/api/stores/object_key?md5=0123456789abcdef0123456789abcdef", {{"Authorization", token}});
    return result && result->status == 200 && result->body == R"({"code":"success","message":"","data":""})";
}

// Raises the soft limit to the hard one, which needs no privileges; if that fails, the old limit
// stays in force.
void RaiseFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace zentorq::test
