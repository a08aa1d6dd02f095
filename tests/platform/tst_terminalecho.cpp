/*
 * Tests TerminalEchoGuard. Echo on standard input must be off while a guard lives and back on once
 * it is destroyed. When standard input is not a terminal the guard must stay inactive.
 * PseudoTerminalInput puts a fresh pseudo-terminal in place of standard input, so the result does
 * not depend on how the tests were started, and it puts the original back when destroyed.
 */
#include "terminalecho.h"

#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

// Puts a pseudo-terminal in place of standard input for its lifetime.
class PseudoTerminalInput
{
public:
    PseudoTerminalInput()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // Any failure leaves m_ok false, so the test skips instead of changing the real terminal.
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        m_slave = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY);
        // The original stdin is duplicated first, so the destructor can put it back after dup2
        // replaces descriptor 0.
        m_savedStdin = ::dup(STDIN_FILENO);
        if (m_slave >= 0 && m_savedStdin >= 0)
            m_ok = ::dup2(m_slave, STDIN_FILENO) == STDIN_FILENO;
    }
    ~PseudoTerminalInput()
    {
        if (m_savedStdin >= 0) {
            ::dup2(m_savedStdin, STDIN_FILENO);
            ::close(m_savedStdin);
        }
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    bool isOk() const { return m_ok; }

private:
    int m_master = -1;
    int m_slave = -1;
    int m_savedStdin = -1;
    bool m_ok = false;
};

static bool stdinEchoes()
{
    termios modes{};
    ::tcgetattr(STDIN_FILENO, &modes);
    // If tcgetattr fails, modes stays zeroed, which reads as echo off.
    return modes.c_lflag & ECHO;
}

class TestTerminalEcho : public QObject
{
    Q_OBJECT

private slots:
    void echoOffWhileGuarded()
    {
        PseudoTerminalInput terminal;
        if (!terminal.isOk())
            QSKIP("no pseudo-terminal available");
        // A fresh pseudo-terminal starts with echo on; the check after the guard's scope relies on
        // that to show echo was restored.
        QVERIFY(stdinEchoes());
        {
            TerminalEchoGuard guard;
            QVERIFY(guard.isActive());
            QVERIFY(!stdinEchoes());
        }
        QVERIFY(stdinEchoes());
    }

    void nothingToDoOnAPipe()
    {
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        // stdin is saved and replaced by a pipe's read end, then restored and every descriptor
        // closed after the guard's scope.
        const int saved = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        {
            TerminalEchoGuard guard;
            QVERIFY(!guard.isActive());
        }
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

QTEST_GUILESS_MAIN(TestTerminalEcho)
#include "tst_terminalecho.moc"
