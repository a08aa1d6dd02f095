// Requests on the items of the tree named by path: folders, removal, information, public
// links, copy, move and rename.
#include "kestromfileworker.h"

#include "hostresource.h"
#include "kestromfileworker_p.h"
#include "resourcelinks.h"

#include <QCoreApplication>

using namespace FileWorker;

// Answers a ping by echoing its "ping" value plus one, so 41 comes back as 42; a missing or
// non-integer value comes back as 0.
KestromFileWorker::Reply KestromFileWorker::handlePing(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    int n = 0;
    const auto it = params.constFind(QStringLiteral("ping"));
    if (it != params.constEnd()) {
        bool ok = false;
        const int value = it->toInt(&ok);
        if (ok)
            n = value + 1;
    }
    Reply reply = Reply::ok({{QStringLiteral("ping"), n}});
    // The default Null would make the dispatcher reply with the request's own type, so the reply
    // type is set here.
    reply.type = LinkMessage::PingReply;
    return reply;
}

// The Create lookup lets the tree make a node for a path it does not hold yet; makeDir then
// creates the folder on disk, and the reply carries the folder's attributes with its children's
// table.
KestromFileWorker::Reply KestromFileWorker::handleMkDir(const LinkMessage &message)
{
    Target target;
    if (!findTarget(message.params(), QStringLiteral("filePath"), QStringLiteral("Param 'filePath' needed"), Create,
                    &target))
        return target.failure;
    CloudResource *r = target.resource();
    if (!r->makeDir())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't create: ") + r->name());
    return Reply::okWithTable(r->attributes(), r->childrenAttributes());
}

// Removes the item the path names, refusing a non-empty folder unless "forced" is set, and never
// removing a folder that holdsShareRoot reports.
KestromFileWorker::Reply KestromFileWorker::handleRemove(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"), QStringLiteral("Param 'filePath' needed"), &target)
        || !checkTarget(&target) || !resolveTarget(params, Create, &target, "Not found:"))
        return target.failure;
    const QString &path = target.path;
    CloudResource *r = target.resource();
    // An absent "forced" reads as false, so only an explicit flag allows removing a folder with
    // children.
    const bool forced = params.value(QStringLiteral("forced"), false).toBool();
    if (!forced && r->isDir() && !r->childNames().isEmpty()) {
        qCDebug(lcFileService).noquote() << "Directory not empty:" << path;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Not empty directory"));
    }
    // holdsShareRoot is tested first, so the short-circuit keeps remove from ever running on such
    // a resource.
    if (holdsShareRoot(r) || !r->remove(forced))
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Unable to delete: ") + path);
    return Reply::ok();
}

// MustExist makes an item absent from disk a not-found reply, and WithQuery lets the request's
// "query" select what is served.
KestromFileWorker::Reply KestromFileWorker::handleInfo(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!findTarget(params, QStringLiteral("fullpath"), QStringLiteral("Missing 'fullpath' attribute"),
                    WithQuery | MustExist, &target))
        return target.failure;
    CloudResource *r = target.resource();
    // Without "children" the table is sent empty, so only the item's own attributes travel.
    const bool children = params.value(QStringLiteral("children")).toBool();
    return Reply::okWithTable(r->attributes(), children ? r->childrenAttributes() : QHash<QString, QVariantHash>());
}

// Checks run in a fixed order: linkData first, then the path against the host name, then whether
// the parts address a share item, and only then the lookup.
KestromFileWorker::Reply KestromFileWorker::handleGetPublicLink(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"), QStringLiteral("Missing 'filePath' attribute"), &target))
        return target.failure;
    const QString &path = target.path;
    // The reply echoes this linkData as it stands after createPublicLink.
    QVariantHash linkData = params.value(QStringLiteral("linkData")).toHash();
    qCInfo(lcFileService).noquote() << QStringLiteral("[GetPublicLink] Request for ") + path;
    const QString problem = ResourceLinks::linkDataProblem(linkData);
    if (!problem.isEmpty())
        return Reply::error(LinkMessage::BadData, problem);
    if (!checkTarget(&target))
        return target.failure;
    // Links are for the items of shares; the web pages' files, theme files and the
    // folder of links itself are no such items.
    if (!isShareItemPath(target.parts))
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Not a shared item: ") + path);
    if (!resolveTarget(params, Create | MustExist, &target))
        return target.failure;
    CloudResource *r = target.resource();
    // The resolved item's own path is tested again, and one outside a share is answered as not
    // found rather than linked.
    if (!isShareItemPath(splitPath(r->path())))
        return notFound(path);
    r->normalizePath();
    const QString link = r->createPublicLink(linkData);
    // An empty link string is the only failure signal from createPublicLink.
    if (link.isEmpty())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't create public link: ") + path);
    return Reply::ok({{QStringLiteral("link"), link}, {QStringLiteral("linkData"), linkData}});
}

// Once the item resolves the reply is OK; unlike creating a link, no share-item check is made
// here.
KestromFileWorker::Reply KestromFileWorker::handleRemovePublicLink(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"), QStringLiteral("Missing 'filePath' attribute"), &target))
        return target.failure;
    qCInfo(lcFileService).noquote() << QStringLiteral("[RemovePublicLink] Request for ") + target.path;
    if (!checkTarget(&target) || !resolveTarget(params, Create, &target))
        return target.failure;
    target.resource()->removePublicLink();
    return Reply::ok();
}

// One handler serves copy, move and rename; they differ in the destination key, the wording of the
// failure, the source lookup and the call made at the end.
KestromFileWorker::Reply KestromFileWorker::handleTransfer(const LinkMessage &message, Transfer transfer)
{
    const QVariantHash params = message.params();
    const bool rename = transfer == Transfer::Rename;
    // A rename names its destination in "newName", a copy or move in "destPath".
    const QString destinationKey = rename ? QStringLiteral("newName") : QStringLiteral("destPath");
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"),
                    rename ? QStringLiteral("Param 'filePath' is missing") : QStringLiteral("Param 'filePath' needed"),
                    &target))
        return target.failure;
    if (!params.contains(destinationKey)) {
        return Reply::error(LinkMessage::BadData, rename ? QStringLiteral("Param 'newName' is missing")
                                                         : QStringLiteral("Param 'destPath' needed"));
    }
    const QString &path = target.path;
    const QString destination = params.value(destinationKey).toString();
    QString failureText;
    switch (transfer) {
    case Transfer::Copy:
        failureText = QCoreApplication::translate("KestromFileWorker", "Unable to copy '%1' to '%2'");
        break;
    case Transfer::Move:
        failureText = QCoreApplication::translate("KestromFileWorker", "Unable to move '%1' to '%2'");
        break;
    case Transfer::Rename:
        failureText = QCoreApplication::translate("KestromFileWorker", "Unable to rename '%1' to '%2'");
        break;
    }
    // For a copy of "/h/a" to "/h/b" this gives "Unable to copy '/h/a' to '/h/b'", the text every
    // later failure of the transfer shares.
    failureText = failureText.arg(path, destination);

    if (!checkTarget(&target))
        return target.failure;
    // A destination of "/h/docs/x" splits into h, docs and x; h must be this host's name, and docs
    // and x are what the destination is resolved and opened beneath.
    QStringList destinationParts = splitPath(destination);
    // A destination such as "" or "///" yields no parts and fails with the general failure text.
    if (destinationParts.isEmpty())
        return Reply::error(LinkMessage::CantHandle, failureText);
    if (destinationParts.first() != m_hostResource->hostName())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Invalid node: ") + destination);

    // Copy and rename let the tree make the source node; a move does not.
    if (!resolveTarget(params, transfer == Transfer::Move ? NoLookupFlags : Create, &target, "Not found:"))
        return target.failure;
    CloudResource *r = target.resource();
    QString localPath;
    // Any result other than OK is returned unchanged; localPath is used only after an OK.
    const Reply destinationCheck = resolveDestination(destinationParts.mid(1), failureText, &localPath);
    if (destinationCheck.result != LinkMessage::OK)
        return destinationCheck;

    // A share's folder stays where the user put it, also when reached through another share.
    if (transfer != Transfer::Copy && holdsShareRoot(r))
        return Reply::error(LinkMessage::CantHandle, failureText);

    // The destination is reached beneath its own share's folder, whatever changes on the way.
    const BeneathOpener destinationTop = m_hostResource->openerFor(destinationParts.mid(1));
    // Each call gets the destination's local path and the opener rooted at the destination share's
    // folder.
    bool done = false;
    switch (transfer) {
    case Transfer::Copy:
        done = r->copyLocal(localPath, &destinationTop);
        break;
    case Transfer::Move:
        done = r->moveLocal(localPath, &destinationTop);
        break;
    case Transfer::Rename:
        done = r->renameLocal(localPath, &destinationTop);
        break;
    }
    return done ? Reply::ok() : Reply::error(LinkMessage::CantHandle, failureText);
}
