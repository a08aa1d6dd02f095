#pragma once

// Switches off the echo of typed characters on standard input for its lifetime,
// so that a password can be read; does nothing when standard input is not a
// terminal (a pipe or a file).
class TerminalEchoGuard
{
public:
    TerminalEchoGuard();
    ~TerminalEchoGuard();

    TerminalEchoGuard(const TerminalEchoGuard &) = delete;
    TerminalEchoGuard &operator=(const TerminalEchoGuard &) = delete;

    // Whether echo was switched off, so the caller knows to end the line itself.
    bool isActive() const { return m_active; }

private:
    bool m_active = false;
    unsigned int m_savedLocalModes = 0;
};
