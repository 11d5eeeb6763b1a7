/*
 * Hashes data piece by piece through OpenSSL; the first failed step leaves m_ok false, so later
 * Adds do nothing and Hex returns empty.
 */
#include "PyloStoreService/ObjectDigest.h"

namespace zentorq::storeservice {

Digest::Digest(const EVP_MD* type) : m_context(EVP_MD_CTX_new())
{
    m_ok = m_context && EVP_DigestInit_ex(m_context, type, nullptr) == 1;
}

Digest::~Digest() { EVP_MD_CTX_free(m_context); }

void Digest::Add(const char* data, size_t size) { m_ok = m_ok && EVP_DigestUpdate(m_context, data, size) == 1; }

QByteArray Digest::Hex()
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Finalizing ends the digest: no Add may follow it.
    if (!m_ok || EVP_DigestFinal_ex(m_context, value, &size) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(value), static_cast<int>(size)).toHex();
}

} // namespace zentorq::storeservice
