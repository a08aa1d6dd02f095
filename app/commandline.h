#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QVector>

class QCoreApplication;

// The program's command line. The same options serve a control instance, which
// passes them on to the running service, and the service itself.
class CommandLine
{
public:
    // In the order in which they are registered and listed by the help text.
    enum Option
    {
        AddShare,
        RemoveShare,
        Connect,
        Disconnect,
        Status,
        Login,
        Tray,
        Show,
        Url,
        Quit
    };

    CommandLine();

    // Parses the application's arguments. Help, version and unknown options end the
    // process with the parser's own output and exit code.
    void process(const QCoreApplication &app);

    bool isSet(Option option) const;
    QString value(Option option) const;
    bool hasNoOption() const;

private:
    QCommandLineParser m_parser;
    QVector<QCommandLineOption> m_options;
};
