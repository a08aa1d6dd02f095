// Requests on open files: open, close, position, seek, read and write, and the table of
// the handles this link holds.
#include "kestromfileworker.h"

#include "kestromfileworker_p.h"

using namespace FileWorker;

namespace {

constexpr qint64 FirstReadChunk = 64 * 1024;

bool toInt64(const QVariantHash &params, const QString &key, qint64 *value)
{
    const auto it = params.constFind(key);
    if (it == params.constEnd())
        return false;
    bool ok = false;
    const qint64 converted = it->toLongLong(&ok);
    if (ok)
        *value = converted;
    return ok;
}

} // namespace

KestromFileWorker::Reply KestromFileWorker::handleOpen(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"), QStringLiteral("Missing 'filePath' attribute"), &target))
        return target.failure;
    const QString &path = target.path;
    if (!params.contains(QStringLiteral("ID"))) {
        qCCritical(lcFileService).noquote() << QStringLiteral("[FileOpen]: Missing 'ID' attribute") + path;
        return Reply::error(LinkMessage::BadData, QStringLiteral("Missing 'ID' attribute"));
    }
    const QString id = params.value(QStringLiteral("ID")).toString();
    const bool read = params.contains(QStringLiteral("read"));
    const bool write = params.contains(QStringLiteral("write"));
    const bool append = params.contains(QStringLiteral("append"));
    const bool truncate = params.contains(QStringLiteral("truncate"));
    const int mode = (read ? 1 : 0) | (write ? 2 : 0) | (append ? 4 : 0) | (truncate ? 8 : 0);

    const Lookup lookup = write || append || truncate ? WithQuery | Writing : WithQuery;
    if (!checkTarget(&target) || !resolveTarget(params, lookup, &target))
        return target.failure;
    CloudResource *r = target.resource();
    if (r->exists() || truncate || write || append) {
        // A tree node opened again (under this identifier or another) is still one open
        // file: it draws on the budget once.
        const bool counted = holdsHandle(r);
        if (!counted && !m_openHandles.take()) {
            if (!m_handleLimitLogged) {
                qCWarning(lcFileService).noquote()
                    << "Open handle limit reached:" << m_openHandles.held() << "on this link,"
                    << m_openHandles.budget().inUse() << "of" << m_openHandles.budget().total() << "on the node";
                m_handleLimitLogged = true;
            }
            return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't open: ") + r->name());
        }
        const qint64 handle = r->open(QIODevice::OpenMode(mode));
        if (handle == -1) {
            if (!counted)
                m_openHandles.giveBack();
            qCDebug(lcFileService).noquote() << "Can not open:" << path;
            return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't open: ") + r->name());
        }
        storeHandle(id, target.item.release(), path);
        return Reply::ok({{QStringLiteral("fh"), handle}, {QStringLiteral("size"), qint64(r->size())}});
    }
    qCDebug(lcFileService).noquote() << "File not exists:" << path;
    forgetHandle(id);
    return Reply::error(LinkMessage::CantHandle, QStringLiteral("File doesn't exist ") + r->name());
}

KestromFileWorker::Reply KestromFileWorker::handleClose(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    if (!params.contains(QStringLiteral("ID")))
        return Reply::error(LinkMessage::BadData, QStringLiteral("Missing 'ID' or 'fh' attribute"));
    const QString id = params.value(QStringLiteral("ID")).toString();
    CloudResource *r = m_handles.value(id);
    const QString storedPath = m_paths.value(id);
    m_paths.remove(id);
    m_handles.remove(id);
    if (!r) {
        qCWarning(lcFileService).noquote() << "File not found or already closed"
                                           << (storedPath.isEmpty() ? id : storedPath);
        return Reply::ok();
    }
    m_detached.remove(r);
    // A node still held under another identifier stays open for it, and keeps its share.
    if (holdsHandle(r))
        return Reply::ok();
    m_openHandles.giveBack();
    bool closed = true;
    if (r->isOpen())
        closed = r->closeChecked();
    const QString name = r->name();
    if (r->isInstance())
        delete r;
    if (!closed) {
        // Written bytes the disk did not take are lost: the writer must hear of it.
        qCCritical(lcFileService).noquote() << QStringLiteral("Error closing ") + storedPath;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't close: ") + name);
    }
    return Reply::ok();
}

KestromFileWorker::Reply KestromFileWorker::handlePos(const LinkMessage &message)
{
    const Held held = heldHandle(message.params());
    CloudResource *r = held.resource;
    if (!r)
        return held.failure;
    if (!r->isOpen())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("File is closed"));
    return Reply::ok({{QStringLiteral("pos"), qint64(r->pos())}});
}

KestromFileWorker::Reply KestromFileWorker::handleSeek(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    const Held held = heldHandle(params);
    CloudResource *r = held.resource;
    if (!r)
        return held.failure;
    qint64 pos = 0;
    if (!toInt64(params, QStringLiteral("pos"), &pos))
        return Reply::error(LinkMessage::BadData, QStringLiteral("Bad pos value"));
    if (!r->seek(pos))
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Seek failed"));
    return Reply::ok({{QStringLiteral("pos"), qint64(r->pos())}});
}

KestromFileWorker::Reply KestromFileWorker::handleRead(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    const Held held = heldHandle(params);
    CloudResource *r = held.resource;
    if (!r) {
        if (held.failure.result == LinkMessage::BadData)
            qCDebug(lcFileService) << "no id";
        return held.failure;
    }
    if (!r->isReadable())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("File is not readble"));
    qint64 pos = 0;
    if (toInt64(params, QStringLiteral("pos"), &pos) && !r->seek(pos))
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't seek before read."));

    // The size is the peer's to choose, but a negative one means nothing and a
    // huge one would allocate whatever the peer asks for.
    qint64 size = DefaultReadSize;
    qint64 requested = 0;
    if (toInt64(params, QStringLiteral("maxReadSize"), &requested) && requested > 0)
        size = qMin(requested, MaxReadSizeCap);

    // The reply is sent before the next request is read, so one buffer serves them all:
    // a fresh payload-sized allocation per read costs more than the read itself. It grows
    // with the bytes that actually come, doubling, not with what was asked: a small file
    // read with a large maxReadSize costs no more than a small read.
    // What the file says it holds sets the first step, so that a large file is read in
    // one go; the size is only a hint (the file may have grown), the loop reads on.
    qint64 got = 0;
    const qint64 left = r->size() - r->pos();
    qint64 wanted = qMin(size, qMax(left, FirstReadChunk));
    while (wanted > 0) {
        if (qint64(m_readBuffer.size()) < got + wanted)
            m_readBuffer.resize(size_t(got + wanted));
        const qint64 n = r->readInto(m_readBuffer.data() + got, wanted);
        if (n < 0) {
            qCDebug(lcFileService).noquote() << "Can not read:" << m_paths.value(held.id);
            return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't read: ") + r->name());
        }
        got += n;
        if (n < wanted)
            break;
        wanted = qMin(size - got, got);
    }
    Reply reply;
    reply.type = LinkMessage::FileRead;
    // Nothing read travels as a null payload, as it always has.
    if (got > 0)
        reply.data = QByteArray::fromRawData(m_readBuffer.data(), int(got));
    if (r->atEnd())
        reply.params.insert(QStringLiteral("atEnd"), true);
    reply.params.insert(QStringLiteral("pos"), qint64(r->pos()));
    return reply;
}

KestromFileWorker::Reply KestromFileWorker::handleWrite(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    const Held held = heldHandle(params);
    const QString &id = held.id;
    CloudResource *r = held.resource;
    if (!r) {
        if (held.failure.result != LinkMessage::BadData)
            qCInfo(lcFileService).noquote() << QStringLiteral("Not found ") + id;
        return held.failure;
    }
    if (!r->isWritable()) {
        qCInfo(lcFileService).noquote() << QStringLiteral("Not writable ") + id;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("File is not writable"));
    }
    qint64 pos = 0;
    if (toInt64(params, QStringLiteral("pos"), &pos) && !r->seek(pos)) {
        qCInfo(lcFileService).noquote() << QStringLiteral("Can't seek before write ") + id;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't seek before write."));
    }
    const qint64 written = r->write(message.data());
    if (written != qint64(message.data().size())) {
        // A short write is a failed one too: the rest never reached the disk.
        qCCritical(lcFileService).noquote() << QStringLiteral("Error writing") + r->name();
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't write: ") + r->name());
    }
    return Reply::ok({{QStringLiteral("pos"), qint64(r->pos())}, {QStringLiteral("bytesWritten"), written}});
}

void KestromFileWorker::storeHandle(const QString &id, CloudResource *resource, const QString &path)
{
    CloudResource *previous = m_handles.value(id);
    // Re-opening an identifier is not a close: the earlier resource stays open
    // until the worker ends, as the remote side never asked to close it.
    if (previous && previous != resource)
        m_detached.insert(previous);
    m_detached.remove(resource);
    m_handles.insert(id, resource);
    m_paths.insert(id, path);
}

bool KestromFileWorker::holdsHandle(CloudResource *resource) const
{
    if (m_detached.contains(resource))
        return true;
    for (CloudResource *held : m_handles) {
        if (held == resource)
            return true;
    }
    return false;
}

void KestromFileWorker::forgetHandle(const QString &id)
{
    CloudResource *previous = m_handles.take(id);
    m_paths.remove(id);
    if (previous)
        m_detached.insert(previous);
}

void KestromFileWorker::releaseResource(CloudResource *resource)
{
    // Tree nodes belong to the tree and may be in use by other workers.
    if (!resource->isInstance())
        return;
    if (resource->isOpen())
        resource->close();
    delete resource;
}
