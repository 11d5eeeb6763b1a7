/*
 * Measures each timer tick against the one before and keeps the largest gap; after Reset the first
 * gap runs from the reset itself.
 */
#include "StallProbe.h"

StallProbe::StallProbe(QObject* parent) : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &StallProbe::Tick);
    m_clock.start();
    m_timer.start();
}

void StallProbe::Reset()
{
    m_lastNs = m_clock.nsecsElapsed();
    m_largestNs = 0;
    m_ticks = 0;
}

void StallProbe::Tick()
{
    const qint64 now = m_clock.nsecsElapsed();
    // Without a Reset, the first tick has nothing to measure from.
    if (m_ticks > 0 || m_lastNs > 0)
        m_largestNs = qMax(m_largestNs, now - m_lastNs);
    m_lastNs = now;
    ++m_ticks;
}
