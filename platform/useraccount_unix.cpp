#include "useraccount.h"

#include <QDebug>

#include <unistd.h>

namespace UserAccount {

bool runsAsSystem()
{
    // The effective uid decides what the process may do, so a set-uid root binary
    // counts as the system account as well.
    if (::geteuid() != 0)
        return false;
    qDebug("\nRunning under SYSTEM");
    return true;
}

QString sessionId()
{
    return QString::number(static_cast<qulonglong>(::getuid()), 16);
}

} // namespace UserAccount
