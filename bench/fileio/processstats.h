#pragma once

#include <QtGlobal>

// What /proc tells about one process: CPU time used so far and resident memory.
class ProcessStats
{
public:
    explicit ProcessStats(qint64 pid) : m_pid(pid) {}

    // User plus system CPU seconds since the process started.
    double cpuSeconds() const;
    qint64 residentBytes() const;
    // Peak resident size since the last resetPeak().
    qint64 peakResidentBytes() const;
    // Sets the peak back to the current resident size (Linux 4.0 and later).
    bool resetPeak() const;

private:
    qint64 statusField(const char *name) const;

    qint64 m_pid;
};
