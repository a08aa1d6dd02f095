#pragma once

#include <QString>

// Who the process runs as, in the terms the control channel needs.
namespace UserAccount {

// True when the process runs as the machine's system account (root), which serves
// every user session through the global control channel.
bool runsAsSystem();

// The id that tells one user session's control channel from another's, in lower-case
// hexadecimal.
QString sessionId();

} // namespace UserAccount
