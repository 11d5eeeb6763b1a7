#pragma once

#include <QByteArray>

#include <cstddef>

struct evp_md_ctx_st;

namespace zentorq {

// MD5 through OpenSSL's EVP interface, the fastest MD5 at hand (Qt's own is
// some 5-10 % slower).
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Add(const char* data, std::size_t length);
    // Raw, 16 bytes, and the digest starts over; empty where OpenSSL has no
    // MD5 to give (a FIPS-only configuration).
    QByteArray Result();
    void Reset();

private:
    evp_md_ctx_st* m_context;
    bool m_ok = false;
};

// Frees the state OpenSSL keeps for the calling thread when it goes out of
// scope (it comes back if the thread uses OpenSSL again).
struct OpenSslThreadStateFreed {
    OpenSslThreadStateFreed() = default;
    OpenSslThreadStateFreed(const OpenSslThreadStateFreed&) = delete;
    OpenSslThreadStateFreed& operator=(const OpenSslThreadStateFreed&) = delete;
    ~OpenSslThreadStateFreed();
};

} // namespace zentorq
