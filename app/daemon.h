#pragma once

#include "commandline.h"

#include <QObject>
#include <QString>

#include <cstdio>

class IPCClient;
struct ServiceResponse;
class IPCServer;
class FileLogger;
class KestromDesktopNode;

// The process: decides at construction whether it is the service or a control
// instance of a service that already runs, and does the work of that role.
class Daemon : public QObject
{
    Q_OBJECT

public:
    explicit Daemon(QObject *parent = nullptr);
    ~Daemon() override;

    // True when the process is done before any event loop: a control instance that
    // has passed on its request, or a service that must not start.
    bool isFinished() const { return m_finished; }
    int exitCode() const { return m_exitCode; }

private:
    bool findService(IPCClient &client);
    int runControl(IPCClient &client);
    int login(IPCClient &client);
    int status(IPCClient &client);
    int request(IPCClient &client, int type, const QString &payload);
    static void printLine(FILE *stream, const QString &text);
    void startService();
    void wireServerToNode();
    void actOnCommandLine();
    void logStartup(const QString &configPath);
    void finish(int exitCode);

    bool m_runsAsSystem = false;
    // A service of the whole machine answers there, and may refuse a request.
    bool m_onGlobalChannel = false;
    QString m_dataDir;
    QString m_logDir;
    CommandLine m_commandLine;
    IPCServer *m_server = nullptr;
    KestromDesktopNode *m_node = nullptr;
    FileLogger *m_logger = nullptr;
    bool m_serviceStarted = false;
    bool m_finished = false;
    int m_exitCode = 0;
};
