#include "PyloUpload/VerifiedFileDevice.h"

#include "PyloUpload/internal/BlockChecksum.h"
#include "PyloUpload/internal/Md5.h"
#include "PyloUpload/internal/RegularFile.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace zentorq {

const char VerifiedFileDevice::kChanged[] = "the file changed while it was being uploaded";
const char VerifiedFileDevice::kShorter[] = "the file got shorter while it was being uploaded";

VerifiedFileDevice::VerifiedFileDevice(const QString& path, qint64 size, const QString& md5, QObject* parent)
    : QIODevice(parent), m_path(path), m_size(size), m_md5(QByteArray::fromHex(md5.toLatin1())),
      m_hash(std::make_unique<Md5>()), m_file(std::make_unique<RegularFile>())
{}

VerifiedFileDevice::VerifiedFileDevice(const QString& path, qint64 size, std::shared_ptr<const BlockChecksums> blocks,
                                       QObject* parent)
    : QIODevice(parent), m_path(path), m_size(size), m_blocks(std::move(blocks)),
      m_file(std::make_unique<RegularFile>())
{}

VerifiedFileDevice::~VerifiedFileDevice() { StopChecking(); }

bool VerifiedFileDevice::open(OpenMode mode)
{
    if ((mode & ReadWrite) != ReadOnly || isOpen()) {
        setErrorString(QStringLiteral("can only be opened once, for reading"));
        return false;
    }
    if (m_blocks) {
        const qint64 blockSize = m_blocks->blockSize;
        if (blockSize <= 0 || blockSize > BlockChecksums::kMaxBlockSize || m_size < 0 ||
            qint64(m_blocks->sums.size()) != (m_size + blockSize - 1) / blockSize) {
            setErrorString(QStringLiteral("the block checksums do not fit the file's size"));
            return false;
        }
        const size_t length = size_t(std::min(blockSize, std::max<qint64>(m_size, 1)));
        for (int i = 0; i < 2; ++i)
            m_free.emplace_back(new char[length]);
    }
    QString error;
    if (!m_file->Open(m_path, &error)) {
        setErrorString(error);
        return false;
    }
    // Unbuffered: the transport's own buffer is the only copy.
    return QIODevice::open(mode | Unbuffered);
}

void VerifiedFileDevice::close()
{
    StopChecking();
    QIODevice::close();
    m_file->Close();
}

bool VerifiedFileDevice::seek(qint64 pos)
{
    if (!isOpen() || m_failed || (pos != 0 && pos != m_given))
        return false;
    if (pos == 0 && m_given != 0) {
        StopChecking();
        if (!m_file->Rewind())
            return false;
        if (m_hash)
            m_hash->Reset();
        m_given = 0;
        m_verified = false;
    }
    return QIODevice::seek(pos);
}

qint64 VerifiedFileDevice::readData(char* data, qint64 maxSize)
{
    if (m_failed)
        return -1;
    if (maxSize <= 0)
        return 0;
    return m_blocks ? ReadChecked(data, maxSize) : ReadHashed(data, maxSize);
}

// As many bytes as asked for, across blocks, as a file gives them: readAll()
// asks a device that is not sequential only once.
qint64 VerifiedFileDevice::ReadChecked(char* data, qint64 maxSize)
{
    qint64 handed = 0;
    QString error;
    while (handed < maxSize && (m_blockAt < m_blockLength || NextBlock(&error))) {
        const qint64 length = std::min(maxSize - handed, m_blockLength - m_blockAt);
        std::memcpy(data + handed, m_block.get() + m_blockAt, size_t(length));
        m_blockAt += length;
        handed += length;
    }
    m_given += handed;
    // What was checked before a failure is handed over; the read after it fails.
    if (handed == 0 && !error.isEmpty())
        return Fail(error);
    return handed;
}

// Takes the next checked block from the checker thread, waiting for it. False
// at the end of the file, or with the checker's failure in error.
bool VerifiedFileDevice::NextBlock(QString* error)
{
    if (m_verified)
        return false;
    // A file of one block has nothing to read ahead: checked here, without a thread.
    if (m_size <= m_blocks->blockSize) {
        if (m_block) {
            m_verified = true;
            return false;
        }
        m_block = std::move(m_free.back());
        m_free.pop_back();
        m_blockAt = 0;
        m_blockLength = CheckBlock(m_block.get(), 0, error);
        if (error->isEmpty() && m_size == 0)
            m_verified = true;
        if (error->isEmpty() && m_blockLength > 0)
            return true;
        m_free.push_back(std::move(m_block));
        m_blockLength = 0;
        return false;
    }
    if (!m_checker.joinable())
        m_checker = std::thread([this] { CheckAhead(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_block)
        m_free.push_back(std::move(m_block));
    m_blockLength = m_blockAt = 0;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_checkedBlocks.empty() || m_checkDone; });
    if (m_checkedBlocks.empty()) {
        *error = m_checkError;
        m_verified = error->isEmpty();
        return false;
    }
    std::tie(m_block, m_blockLength) = std::move(m_checkedBlocks.front());
    m_checkedBlocks.pop_front();
    m_changed.notify_all();
    return true;
}

// The checker thread: reads each block whole into a free buffer and passes it
// on only if its checksum is the one taken with the hash, while the reader
// hands over the one before.
void VerifiedFileDevice::CheckAhead()
{
    QString error;
    for (qint64 checked = 0; checked < m_size && error.isEmpty();) {
        Block block;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_free.empty() || m_stopCheck; });
            if (m_stopCheck)
                return;
            block = std::move(m_free.back());
            m_free.pop_back();
        }
        const qint64 length = CheckBlock(block.get(), checked, &error);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (error.isEmpty())
            m_checkedBlocks.emplace_back(std::move(block), length);
        else
            m_free.push_back(std::move(block));
        checked += length;
        m_changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_checkError = error;
    m_checkDone = true;
    m_changed.notify_all();
}

// Reads the block that starts at `checked` whole into block and checks it
// against its sum, and after the last one that the file ends there; its
// length, with the failure in error. No member but the file's is touched.
qint64 VerifiedFileDevice::CheckBlock(char* block, qint64 checked, QString* error)
{
    const qint64 blockSize = m_blocks->blockSize;
    const qint64 length = std::min(blockSize, m_size - checked);
    for (qint64 got = 0; got < length && error->isEmpty();) {
        const qint64 more = ReadFile(block + got, length - got, error);
        if (more == 0)
            *error = QString::fromLatin1(kShorter);
        got += more;
    }
    // An empty file has no block, but its end is seen all the same.
    if (error->isEmpty() && checked + length == m_size)
        AtEndOfFile(error);
    if (error->isEmpty() && length > 0) {
        BlockChecksum sum;
        sum.Add(block, size_t(length));
        if (sum.Value() != m_blocks->sums[size_t(checked / blockSize)])
            *error = ChangedOrShorter();
    }
    return length;
}

// Ends the checker thread and gives back every buffer, for a start from the beginning.
void VerifiedFileDevice::StopChecking()
{
    if (m_checker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopCheck = true;
            m_changed.notify_all();
        }
        m_checker.join();
        m_checker = std::thread();
    }
    if (m_block)
        m_free.push_back(std::move(m_block));
    for (auto& [block, length] : m_checkedBlocks)
        m_free.push_back(std::move(block));
    m_checkedBlocks.clear();
    m_blockLength = m_blockAt = 0;
    m_checkError.clear();
    m_checkDone = false;
    m_stopCheck = false;
}

bool VerifiedFileDevice::AtEndOfFile(QString* error)
{
    char probe;
    const qint64 beyond = ReadFile(&probe, 1, error);
    if (beyond > 0)
        *error = QString::fromLatin1(kChanged);
    return beyond == 0;
}

// Why bytes differ from those hashed. A file cut short while a piece of it is
// read need not end that read early: the kernel may hand over the cut part
// zeroed. Its size then tells.
QString VerifiedFileDevice::ChangedOrShorter() const
{
    QString error;
    const qint64 now = m_file->Size(&error);
    const bool shorter = now >= 0 && now < m_size;
    return QString::fromLatin1(shorter ? kShorter : kChanged);
}

qint64 VerifiedFileDevice::ReadHashed(char* data, qint64 maxSize)
{
    if (m_verified)
        return 0;
    const qint64 remaining = m_size - m_given;
    if (maxSize < remaining) {
        const qint64 got = ReadFile(data, maxSize);
        if (got <= 0)
            return got < 0 ? -1 : Fail(QString::fromLatin1(kShorter));
        m_hash->Add(data, size_t(got));
        m_given += got;
        return got;
    }
    // The last piece: read whole, then the file must end here and be the one hashed.
    qint64 got = 0;
    while (got < remaining) {
        const qint64 more = ReadFile(data + got, remaining - got);
        if (more <= 0)
            return more < 0 ? -1 : Fail(QString::fromLatin1(kShorter));
        got += more;
    }
    QString error;
    if (!AtEndOfFile(&error))
        return Fail(error);
    m_hash->Add(data, size_t(got));
    if (m_hash->Result() != m_md5)
        return Fail(ChangedOrShorter());
    m_given += got;
    m_verified = true;
    return got;
}

qint64 VerifiedFileDevice::writeData(const char*, qint64) { return -1; }

// What the file gives; -1 (and failed) on an error.
qint64 VerifiedFileDevice::ReadFile(char* data, qint64 maxSize)
{
    QString error;
    const qint64 got = ReadFile(data, maxSize, &error);
    return got < 0 ? Fail(error) : got;
}

// The same without touching the device: for the checker thread.
qint64 VerifiedFileDevice::ReadFile(char* data, qint64 maxSize, QString* error)
{
    return m_file->Read(data, maxSize, error);
}

qint64 VerifiedFileDevice::Fail(const QString& error)
{
    setErrorString(error);
    m_failed = true;
    return -1;
}

} // namespace zentorq
