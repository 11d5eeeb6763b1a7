#pragma once

// A change made to a file while its post is under way, at a fixed point: after
// the transport has taken the first piece and before it asks for the second.
// Waiting for a progress signal instead races the transport, which may read a
// whole small file before the signal reaches the test.

#include "PyloUpload/StoragePost.h"

#include <QIODevice>

#include <functional>
#include <memory>
#include <utility>

namespace zentorq::test {

// Hands over what the wrapped source gives, calling `between` once, on the
// reading thread, before the second piece is read.
class FirstPieceHookSource : public QIODevice {
public:
    FirstPieceHookSource(std::unique_ptr<QIODevice> source, std::function<void()> between)
        : m_source(std::move(source)), m_between(std::move(between))
    {
        QIODevice::open(ReadOnly | Unbuffered);
    }

    bool isSequential() const override { return m_source->isSequential(); }
    qint64 size() const override { return m_source->size(); }
    bool seek(qint64 pos) override { return m_source->seek(pos) && QIODevice::seek(pos); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (++m_reads == 2 && m_between)
            m_between();
        const qint64 got = m_source->read(data, maxSize);
        if (got < 0)
            setErrorString(m_source->errorString());
        return got;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::unique_ptr<QIODevice> m_source;
    std::function<void()> m_between;
    int m_reads = 0;
};

// A transport (CurlStoragePost, QtStoragePost) whose source gets the hook.
template <class Post>
class FirstPieceHookPost : public Post {
public:
    template <class... Args>
    explicit FirstPieceHookPost(std::function<void()> between, Args&&... args)
        : Post(std::forward<Args>(args)...), m_between(std::move(between))
    {}

    void Start(const StoragePost::Form& form, std::unique_ptr<QIODevice> source, int timeoutMs) override
    {
        Post::Start(form, std::make_unique<FirstPieceHookSource>(std::move(source), m_between), timeoutMs);
    }

private:
    std::function<void()> m_between;
};

} // namespace zentorq::test
