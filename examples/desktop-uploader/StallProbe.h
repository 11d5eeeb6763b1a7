#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Ticks every 5 ms on the GUI thread and keeps the largest gap between two
// ticks: how long the event loop was kept from anything else (a stall).
class StallProbe : public QObject {
public:
    static constexpr int kIntervalMs = 5;

    explicit StallProbe(QObject* parent = nullptr);

    void Reset();
    // Runs fn without counting its time (a screenshot the test takes).
    template <typename Fn>
    void Excluding(Fn fn)
    {
        Tick();
        fn();
        m_lastNs = m_clock.nsecsElapsed();
    }
    qint64 LargestGapMs() const { return m_largestNs / 1000000; }
    double LargestGapMsExact() const { return double(m_largestNs) / 1e6; }
    qint64 Ticks() const { return m_ticks; }

private:
    void Tick();

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_largestNs = 0;
    qint64 m_ticks = 0;
};
