#pragma once

#include "handlebudget.h"
#include "linkmessage.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QVariantHash>

#include <vector>

class CloudResource;
class HostResource;
class LinkSocket;

// Serves the file requests of one data link. The worker lives on a thread of its
// own and owns the link's socket there; every handled request gets exactly one
// reply on that socket, in the order the requests arrived (the relay pairs
// replies with requests by link and type).
class KestromFileWorker : public QObject
{
    Q_OBJECT

public:
    // Largest single read a client may ask for: a reply travels as one frame, and
    // both ends hold a whole frame in memory.
    static constexpr qint64 MaxReadSizeCap = 16 * 1024 * 1024;
    static constexpr qint64 DefaultReadSize = 0x80000;

    // The host resource is not owned; it must outlive the worker.
    explicit KestromFileWorker(HostResource *hostResource);
    ~KestromFileWorker() override;

    // Where the data link connects to; set before the thread starts.
    void setLinkAddress(const QString &host, quint16 port);
    // The process-wide TLS configuration (device key, certificate, service CA).
    // Without one the application default is used.
    void setSslConfiguration(const QSslConfiguration &configuration);

    int openHandleCount() const { return m_handles.size(); }
    // The budget this link's open handles draw from; the node's unless set before the
    // thread starts.
    void setHandleBudget(HandleBudget *budget) { m_openHandles.setBudget(budget); }

signals:
    void linkConnected();
    void linkError();
    void linkDisconnected();

public slots:
    void stop();
    void threadStarted();

private slots:
    void messageRecieved(LinkSocket *serverSocket, LinkMessage *message);
    void onSslError(QList<QSslError> errorList);
    void onSocketError();
    void onSocketDisconnected();

private:
    // What a handler answers; the dispatcher turns it into one reply message.
    struct Reply
    {
        bool send = true;
        int type = LinkMessage::Null; // Null: the request's own type
        int result = LinkMessage::OK;
        QString text;
        QVariantHash params;
        QHash<QString, QVariantHash> attributes;
        QByteArray data;

        static Reply none();
        static Reply error(int result, const QString &text);
        static Reply ok(const QVariantHash &params = {});
        static Reply okWithTable(const QVariantHash &params, const QHash<QString, QVariantHash> &attributes);
    };

    // A request path split into parts, checked against the host name.
    struct ResolvedPath
    {
        QStringList parts; // without the host part
        bool ok = false;
        Reply failure;
    };

    ResolvedPath checkPath(const QString &path) const;

    // The item a request names by its path (defined in kestromfileworker_p.h). Each step from the
    // request's parameters to the item says whether the request goes on; when one says no, the
    // target's failure is the reply.
    struct Target;
    enum LookupFlag
    {
        NoLookupFlags = 0,
        Create = 0x1,    // the tree may make the node the path names
        WithQuery = 0x2, // the request's "query" selects what of the item is served
        MustExist = 0x4, // an item not on disk is not found
        Writing = 0x8,   // beneath a public link, only a writable link serves the request
    };
    using Lookup = int; // LookupFlag values or'ed together
    // The path parameter `key`; `missingText` is the reply when the request has none.
    bool nameTarget(const QVariantHash &params, const QString &key, const QString &missingText, Target *target) const;
    // The path checked against the host name.
    bool checkTarget(Target *target) const;
    // The item, beneath the public link the request is made through if any.
    bool resolveTarget(const QVariantHash &params, Lookup lookup, Target *target,
                       const char *notFoundLog = "File not found:") const;
    // The three steps in a row, for a request that checks nothing between them.
    bool findTarget(const QVariantHash &params, const QString &key, const QString &missingText, Lookup lookup,
                    Target *target) const;
    static Reply notFound(const QString &path, const char *logText = "File not found:");

    // The open handle a request names by its "ID"; null, with `failure` set, when there is none.
    struct Held
    {
        QString id;
        CloudResource *resource = nullptr;
        Reply failure;
    };
    Held heldHandle(const QVariantHash &params) const;
    CloudResource *resolve(const QStringList &parts, const QString &query, bool flag) const;
    // A request made for a visitor of a public link names the linked item in `linkPath`: it is
    // resolved beneath that item only, and only while the item has a live link. Null, with
    // `refusal` set, when it may not be served.
    CloudResource *resolveBeneathLink(const QString &linkPath, const QString &path, const QStringList &parts,
                                      const QString &query, bool writing, Reply *refusal) const;
    Reply resolveDestination(const QStringList &parts, const QString &failureText, QString *localPath) const;

    Reply dispatch(const LinkMessage &message);
    Reply handlePing(const LinkMessage &message);
    Reply handleMkDir(const LinkMessage &message);
    Reply handleRemove(const LinkMessage &message);
    Reply handleInfo(const LinkMessage &message);
    Reply handleOpen(const LinkMessage &message);
    Reply handleClose(const LinkMessage &message);
    Reply handlePos(const LinkMessage &message);
    Reply handleSeek(const LinkMessage &message);
    Reply handleRead(const LinkMessage &message);
    Reply handleWrite(const LinkMessage &message);
    Reply handleGetPublicLink(const LinkMessage &message);
    // Whether the parts below the host name address an item of a share (directly or
    // through the folder of links).
    bool isShareItemPath(const QStringList &parts) const;
    Reply handleRemovePublicLink(const LinkMessage &message);
    enum class Transfer { Copy, Move, Rename };
    Reply handleTransfer(const LinkMessage &message, Transfer transfer);

    void sendReply(LinkSocket *socket, int requestType, const Reply &reply);
    bool holdsShareRoot(CloudResource *resource) const;
    void storeHandle(const QString &id, CloudResource *resource, const QString &path);
    // Whether the resource is held under some identifier, or left open without one.
    bool holdsHandle(CloudResource *resource) const;
    void forgetHandle(const QString &id);
    void releaseResource(CloudResource *resource);
    void emitDisconnectedOnce();

    HostResource *m_hostResource;
    LinkSocket *m_socket = nullptr;
    QString m_linkHost;
    quint16 m_linkPort = 9000;
    QSslConfiguration m_sslConfiguration;
    bool m_sslConfigurationSet = false;
    bool m_disconnectedEmitted = false;

    // Holds each read's bytes until its reply is written; as large as the most bytes
    // one read actually returned.
    std::vector<char> m_readBuffer;
    // Handles opened through this link and not yet closed, counted against the budgets.
    LinkHandles m_openHandles;
    bool m_handleLimitLogged = false;

    QHash<QString, CloudResource *> m_handles;
    QHash<QString, QString> m_paths;
    // Resources that left the handle table without being closed (replaced by a
    // new open of the same identifier); closed and destroyed with the worker.
    QSet<CloudResource *> m_detached;
};
