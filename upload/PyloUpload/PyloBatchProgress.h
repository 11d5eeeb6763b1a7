#pragma once

#include <QMetaType>
#include <QtGlobal>

namespace zentorq {

// How far a batch of uploads has gone, in bytes of the files themselves. Every
// file's bytes end in exactly one of sent, skipped or failed, so BytesDone()
// reaches bytesTotal when the batch ends, Abort() included.
struct PyloBatchProgress {
    qint64 bytesTotal = 0;   // all the batch's files, sizes taken when each was added
    qint64 bytesSent = 0;    // of files posted, or being posted (the part sent so far)
    qint64 bytesSkipped = 0; // of files the store already held: nothing was sent
    qint64 bytesFailed = 0;  // of files that failed, or were cancelled or aborted
    int filesTotal = 0;
    int filesDone = 0; // ended, however
    int filesFailed = 0;
    double bytesPerSecond = 0; // file bytes put on the wire, smoothed over about 1.5 s
    qint64 msLeft = -1;        // bytes not yet done at that rate; -1 while nothing is being sent

    qint64 BytesDone() const { return bytesSent + bytesSkipped + bytesFailed; }
};

} // namespace zentorq

Q_DECLARE_METATYPE(zentorq::PyloBatchProgress)
