#pragma once

#include "StoragePeer.h"

#include <QMap>
#include <QProcess>

namespace zentorq::test {

// Ceph RGW on a one-node cluster of its own: tests/ceph/rgw-cluster, run as
// a child whose standard input this holds; closing it stops the cluster in
// order. ZENTORQ_SKIP_CEPH=1 skips the tests that need it.
class RgwPeer : public StoragePeer {
public:
    RgwPeer() = default;
    RgwPeer(const RgwPeer&) = delete;
    RgwPeer& operator=(const RgwPeer&) = delete;
    static constexpr const char* kName = "rgw";

    ~RgwPeer() override;

    static bool Skipped();

    bool Start() override;
    // POST uploads RGW answered 204, from its access log.
    int StoredUploads() override;
    QByteArray Log() override;

    // Ends RGW (SIGTERM) and waits until it is gone.
    void StopRgw();
    // Stops the OSD (SIGSTOP): RGW then takes connections and never answers.
    void StopOsd();

private:
    qint64 Pid(const char* name) const;

    QProcess m_process;
    QMap<QString, QString> m_values;
    QByteArray m_out;
};

} // namespace zentorq::test
