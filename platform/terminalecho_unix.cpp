/*
 * The constructor clears the ECHO bit of standard input's local modes, and the destructor writes
 * the saved modes back, but only when clearing succeeded.
 */
#include "terminalecho.h"

#include <termios.h>
#include <unistd.h>

TerminalEchoGuard::TerminalEchoGuard()
{
    if (!::isatty(STDIN_FILENO))
        return;
    termios modes{};
    if (::tcgetattr(STDIN_FILENO, &modes) != 0)
        return;
    m_savedLocalModes = modes.c_lflag;
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &modes) == 0;
}

TerminalEchoGuard::~TerminalEchoGuard()
{
    if (!m_active)
        return;
    termios modes{};
    if (::tcgetattr(STDIN_FILENO, &modes) != 0)
        return;
    modes.c_lflag = static_cast<tcflag_t>(m_savedLocalModes);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
}
