// The way from a request's path (or handle) to the item it works on, and the checks on it.
#include "kestromfileworker.h"

#include "hostresource.h"
#include "kestromfileworker_p.h"
#include "localresource.h"
#include "resourcelinks.h"

#include <QDateTime>

using namespace FileWorker;

namespace {

// Whether a link's stored expiry lets it serve now: no expiry, or one still ahead. A value that
// is not a date never counts as "never".
bool linkLive(const QVariantHash &data)
{
    const QVariant expires = data.value(QStringLiteral("expires"));
    if (expires.isNull() || !expires.isValid())
        return true;
    if (expires.userType() != QMetaType::QDateTime)
        return false;
    const QDateTime when = expires.toDateTime();
    return when.isValid() && when > QDateTime::currentDateTimeUtc();
}

} // namespace

KestromFileWorker::ResolvedPath KestromFileWorker::checkPath(const QString &path) const
{
    ResolvedPath resolved;
    QStringList parts = splitPath(path);
    if (parts.isEmpty()) {
        qCDebug(lcFileService) << "Empty path";
        resolved.failure = Reply::error(LinkMessage::CantHandle, QStringLiteral("Empty path"));
        return resolved;
    }
    if (parts.first() != m_hostResource->hostName()) {
        qCDebug(lcFileService).noquote() << "Request to invalid node:" << path;
        resolved.failure = Reply::error(LinkMessage::CantHandle, QStringLiteral("Invalid node: ") + path);
        return resolved;
    }
    parts.removeFirst();
    resolved.parts = parts;
    resolved.ok = true;
    return resolved;
}

bool KestromFileWorker::isShareItemPath(const QStringList &parts) const
{
    if (parts.isEmpty() || hasDotPart(parts))
        return false;
    if (parts.first() == QLatin1String("shared"))
        return parts.size() > 1;
    return m_hostResource->childNames().contains(parts.first());
}

CloudResource *KestromFileWorker::resolve(const QStringList &parts, const QString &query, bool flag) const
{
    if (hasDotPart(parts))
        return nullptr;
    return m_hostResource->openInstance(parts, query, flag);
}

CloudResource *KestromFileWorker::resolveBeneathLink(const QString &linkPath, const QString &path,
                                                     const QStringList &parts, const QString &query, bool writing,
                                                     Reply *refusal) const
{
    const Reply notFound = Reply::error(LinkMessage::CantHandle, QStringLiteral("Not found: ") + path);
    const auto refuse = [&](const char *why, const Reply &reply) -> CloudResource * {
        qCDebug(lcFileService).noquote() << why << path << "beneath" << linkPath;
        *refusal = reply;
        return nullptr;
    };
    const ResolvedPath link = checkPath(linkPath);
    if (!link.ok) {
        *refusal = link.failure;
        return nullptr;
    }
    // Beneath the linked item by name first: the parts below it are then resolved from it.
    if (!isShareItemPath(link.parts) || hasDotPart(parts) || parts.size() < link.parts.size()
        || parts.mid(0, link.parts.size()) != link.parts)
        return refuse("Outside the public link:", notFound);

    auto *linked = dynamic_cast<LocalResource *>(resolve(link.parts, QString(), false));
    InstanceGuard linkedGuard(linked);
    if (!linked || !linked->isInstance() || !linked->exists() || !isShareItemPath(splitPath(linked->path())))
        return refuse("Linked item not found:", notFound);
    // The store, not the tree's cache, says whether the link lives now, and for which file.
    QVariantHash linkData;
    if (!ResourceLinks::ready()
        || ResourceLinks::linkForItem(linked->path(), linked->absoluteFilePath(), linkData).isEmpty()
        || !linkLive(linkData))
        return refuse("No public link:", notFound);
    if (writing && !linkData.value(QStringLiteral("writable")).toBool())
        return refuse("Read-only public link:",
                      Reply::error(LinkMessage::CantHandle, QStringLiteral("Not writable: ") + path));
    const QStringList below = parts.mid(link.parts.size());
    if (!below.isEmpty() && !linked->isDir())
        return refuse("Below a linked file:", notFound);

    // Rooted at the linked item as it is reached beneath its share now: a link inside it that
    // leads anywhere else, or an entry swapped for one, is refused when it is opened.
    const QString realTop = linked->opener().realPathOf(linked->absoluteFilePath());
    if (realTop.isEmpty())
        return refuse("Linked item not reachable:", notFound);
    linked->containBeneath(BeneathOpener(linked->absoluteFilePath(), realTop));
    if (!linked->exists())
        return refuse("Linked item not found:", notFound);
    // What is made from the linked item keeps its own copy of the containment and outlives it.
    CloudResource *r = linked->openInstance(below, query, false);
    if (!r)
        return refuse("Not found:", notFound);
    return r;
}

KestromFileWorker::Reply KestromFileWorker::resolveDestination(const QStringList &parts,
                                                              const QString &failureText, QString *localPath) const
{
    // Below a share only: the tree maps anything else to the file-system root.
    if (parts.isEmpty() || hasDotPart(parts))
        return Reply::error(LinkMessage::CantHandle, failureText);
    const QString mapped = m_hostResource->localPathFor(parts);
    if (mapped.isEmpty() || mapped == QLatin1String("/"))
        return Reply::error(LinkMessage::CantHandle, failureText);
    *localPath = mapped;
    return Reply::ok();
}

bool KestromFileWorker::nameTarget(const QVariantHash &params, const QString &key, const QString &missingText,
                                   Target *target) const
{
    const auto it = params.constFind(key);
    if (it == params.constEnd()) {
        target->failure = Reply::error(LinkMessage::BadData, missingText);
        return false;
    }
    target->path = it->toString();
    return true;
}

bool KestromFileWorker::checkTarget(Target *target) const
{
    ResolvedPath checked = checkPath(target->path);
    if (!checked.ok) {
        target->failure = checked.failure;
        return false;
    }
    target->parts = checked.parts;
    return true;
}

bool KestromFileWorker::resolveTarget(const QVariantHash &params, Lookup lookup, Target *target,
                                      const char *notFoundLog) const
{
    const QString query = (lookup & WithQuery) ? params.value(QStringLiteral("query")).toString() : QString();
    // A request made through a public link is served beneath the linked item or not at all.
    if (params.contains(keyLinkPath)) {
        CloudResource *r = resolveBeneathLink(params.value(keyLinkPath).toString(), target->path, target->parts, query,
                                              (lookup & Writing), &target->failure);
        if (!r)
            return false;
        target->item.reset(r);
    } else {
        target->item.reset(resolve(target->parts, query, (lookup & Create)));
    }
    CloudResource *r = target->resource();
    if (!r || ((lookup & MustExist) && !r->exists())) {
        target->failure = notFound(target->path, notFoundLog);
        return false;
    }
    return true;
}

bool KestromFileWorker::findTarget(const QVariantHash &params, const QString &key, const QString &missingText,
                                   Lookup lookup, Target *target) const
{
    return nameTarget(params, key, missingText, target) && checkTarget(target) && resolveTarget(params, lookup, target);
}

KestromFileWorker::Reply KestromFileWorker::notFound(const QString &path, const char *logText)
{
    qCDebug(lcFileService).noquote() << logText << path;
    return Reply::error(LinkMessage::CantHandle, QStringLiteral("Not found: ") + path);
}

KestromFileWorker::Held KestromFileWorker::heldHandle(const QVariantHash &params) const
{
    Held held;
    const auto it = params.constFind(QStringLiteral("ID"));
    if (it == params.constEnd()) {
        held.failure = Reply::error(LinkMessage::BadData, QStringLiteral("Missing 'ID' attribute"));
        return held;
    }
    held.id = it->toString();
    held.resource = m_handles.value(held.id);
    if (!held.resource)
        held.failure = Reply::error(LinkMessage::CantHandle, QStringLiteral("Unknown fileHandle ") + held.id);
    return held;
}

bool KestromFileWorker::holdsShareRoot(CloudResource *resource) const
{
    auto *local = dynamic_cast<LocalResource *>(resource);
    return local && m_hostResource->holdsShareRoot(local->absoluteFilePath());
}
