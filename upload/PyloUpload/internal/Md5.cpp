/*
 * Computes one MD5 after another in a single OpenSSL context, and frees OpenSSL's per-thread state
 * through a scope object. A failed step clears m_ok, which skips the remaining steps and makes the
 * result empty.
 */
#include "PyloUpload/internal/Md5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace zentorq {

Md5::Md5() : m_context(EVP_MD_CTX_new())
{
    // Only out of memory fails here, as it would for any allocation.
    if (!m_context)
        std::abort();
    Reset();
}

Md5::~Md5() { EVP_MD_CTX_free(m_context); }

void Md5::Reset() { m_ok = EVP_DigestInit_ex(m_context, EVP_md5(), nullptr) == 1; }

void Md5::Add(const char* data, std::size_t length) { m_ok = m_ok && EVP_DigestUpdate(m_context, data, length) == 1; }

QByteArray Md5::Result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = m_ok && EVP_DigestFinal_ex(m_context, digest, &length) == 1;
    // Starts over after a failure too, so one bad digest does not spoil the next.
    Reset();
    return ok ? QByteArray(reinterpret_cast<const char*>(digest), int(length)) : QByteArray();
}

OpenSslThreadStateFreed::~OpenSslThreadStateFreed() { OPENSSL_thread_stop(); }

} // namespace zentorq
