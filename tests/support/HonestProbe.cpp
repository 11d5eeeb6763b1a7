#include "support/HonestProbe.h"

#include "support/TestTime.h"

#include <httplib.h>

#include <sys/resource.h>

namespace zentorq::test {

bool HonestRequestAnswered(int port, const std::string& token)
{
    httplib::Client client("127.0.0.1", port);
    // A bound on real work: a service held up by the hostile clients for good still fails it.
    client.set_connection_timeout(Scaled(std::chrono::seconds(1)));
    client.set_read_timeout(Scaled(std::chrono::seconds(1)));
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
