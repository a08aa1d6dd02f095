/*
 * Reads CPU time and resident memory of one process from its /proc files on each call, with
 * nothing cached. The readers return 0 when the file cannot be opened or the field is absent, for
 * example after the process has exited.
 */
#include "processstats.h"

#include <QFile>
#include <QList>

#include <unistd.h>

double ProcessStats::cpuSeconds() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces; the fields we want follow its closing parenthesis.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // After the cut, index 0 is the state field, the third in stat, so utime and stime, the 14th
    // and 15th fields, sit at 11 and 12.
    if (fields.size() < 13)
        return 0;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble(); // utime, stime
    // The values are in clock ticks. For example, 250 ticks at 100 ticks per second give 2.5 s.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

qint64 ProcessStats::statusField(const char *name) const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(m_pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The colon keeps a name from matching a longer key that begins with it. For example, "VmRSS:
    // 1234 kB" gives 1234 * 1024 = 1263616 bytes.
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

qint64 ProcessStats::residentBytes() const
{
    return statusField("VmRSS");
}

qint64 ProcessStats::peakResidentBytes() const
{
    return statusField("VmHWM");
}

bool ProcessStats::resetPeak() const
{
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(m_pid));
    // Writing "5" to clear_refs resets the peak resident size. The result is true only if both the
    // open and the one-byte write succeed.
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}
