/*
 * Turns each of twelve IPCServer signals into one text entry appended to events, so a test can
 * compare what the server emitted as a list of strings. The connections use this object as their
 * context and it is the server's child, so recording stops when either is destroyed.
 */
#include "serverevents.h"

#include "ipcserver.h"

ServerEvents::ServerEvents(IPCServer *server) : QObject(server)
{
    connect(server, &IPCServer::addShare, this, [this](const QString &s) { record("addShare", {s}); });
    connect(server, &IPCServer::removeShare, this, [this](const QString &s) { record("removeShare", {s}); });
    connect(server, &IPCServer::showStorage, this, [this] { record("showStorage"); });
    connect(server, &IPCServer::showCloud, this, [this] { record("showCloud"); });
    connect(server, &IPCServer::showShare, this, [this](const QString &s) { record("showShare", {s}); });
    connect(server, &IPCServer::connectClient, this, [this] { record("connectClient"); });
    connect(server, &IPCServer::parseUrl, this, [this](const QString &s) { record("parseUrl", {s}); });
    connect(server, &IPCServer::disconnectClient, this, [this] { record("disconnectClient"); });
    connect(server, &IPCServer::resetLink, this, [this] { record("resetLink"); });
    connect(server, &IPCServer::authRequest, this, [this](const QString &user, const QString &password) {
        record("authRequest", {user, password});
    });
    connect(server, &IPCServer::linkStorage, this, [this] { record("linkStorage"); });
    connect(server, &IPCServer::quit, this, [this] { record("quit"); });
}

void ServerEvents::record(const QString &name, const QStringList &args)
{
    // Arguments are joined with commas and not escaped: authRequest with user alice and password
    // pa:ss gives authRequest(alice,pa:ss).
    events.append(name + QLatin1Char('(') + args.join(QLatin1Char(',')) + QLatin1Char(')'));
}
