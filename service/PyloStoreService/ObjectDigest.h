#pragma once

#include <QByteArray>

#include <cstddef>

#include <openssl/evp.h>

namespace zentorq::storeservice {

// An OpenSSL digest under way: the fastest MD5 and SHA-256 on the machines we run on.
class Digest {
public:
    explicit Digest(const EVP_MD* type);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    bool Ok() const { return m_ok; }
    void Add(const char* data, size_t size);
    // Lower-case hex; empty when OpenSSL failed.
    QByteArray Hex();

private:
    EVP_MD_CTX* m_context;
    bool m_ok = false;
};

} // namespace zentorq::storeservice
