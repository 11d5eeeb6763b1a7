#pragma once

#include <string>

namespace zentorq::test {

// The probe the hostile-client suites run beside every hostile case: an
// ordinary object_key request with the token, on a fresh connection to
// 127.0.0.1:port, answered "not stored" (200) within a second (scaled).
bool HonestRequestAnswered(int port, const std::string& token);

// Hundreds of connections on both ends in one process need more descriptors than the default.
void RaiseFileLimit();

} // namespace zentorq::test
