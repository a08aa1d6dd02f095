// An item's content: reading and writing through the file or memory backend, and the file
// operations on the item itself.

#include "localresource_p.h"

namespace {

// In Qt, ReadWrite includes the WriteOnly bit, so a read-write open counts as writing too.
bool isWritingMode(QIODevice::OpenMode mode)
{
    return mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
}

} // namespace

bool LocalResource::isOpen()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->isOpen();
}

qint64 LocalResource::size()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->size();
}

bool LocalResource::seek(qint64 position)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->seek(position);
}

qint64 LocalResource::pos()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->pos();
}

qint64 LocalResource::open(QIODevice::OpenMode mode)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    const bool writing = isWritingMode(mode);
    if (writing) {
        // Writing always goes through the file backend, even for a node served from memory. An
        // item that does not exist yet becomes a file.
        m_device = &m_file;
        if (!m_exists)
            m_isFile = true;
        m_openedForWriting = true;
    }
    // On failure, the writing mark is reset and -1 is returned. On success, the device's handle is
    // returned.
    if (!m_device->open(mode)) {
        m_openedForWriting = false;
        return -1;
    }
    if (writing) {
        m_exists = true;
        m_writable = true;
    }
    return m_device->handle();
}

void LocalResource::close()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    m_device->close();
    // After a write has been closed, the item is known to be readable and writable.
    if (m_openedForWriting) {
        m_openedForWriting = false;
        m_readable = true;
        m_writable = true;
    }
}

bool LocalResource::closeChecked()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // Whether the file was open is recorded before close() clears it. The recursive lock lets
    // close() take the lock again. Memory content, or a file that was not open, always counts as
    // closed successfully.
    const bool file = m_device == &m_file && m_file.isOpen();
    close();
    return !file || !m_file.closeFailed();
}

QByteArray LocalResource::readAt(qint64 position, qint64 maxLength)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->readAt(position, maxLength);
}

QByteArray LocalResource::read(qint64 maxLength)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // A closed device or a negative length gives an empty array; readInto reports the same cases
    // with -1, and also an unreadable device.
    if (!m_device->isOpen() || maxLength < 0)
        return QByteArray();
    return m_device->read(maxLength);
}

qint64 LocalResource::readInto(char *data, qint64 maxLength)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (!m_device->isOpen() || !m_device->isReadable() || maxLength < 0)
        return -1;
    return m_device->read(data, maxLength);
}

qint64 LocalResource::write(const QByteArray &data)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // The write goes to the file backend directly rather than through m_device, and gives -1
    // unless the file is open for writing.
    if (!m_file.isOpen() || !m_file.isWritable())
        return -1;
    return m_file.write(data);
}

bool LocalResource::atEnd()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->atEnd();
}

bool LocalResource::makeDir()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (!m_file.makeDir())
        return false;
    m_isDir = m_exists = m_readable = m_writable = true;
    m_isFile = false;
    // Once the item is a folder, the path rules give its tree path a trailing slash.
    applyPathRules();
    return true;
}

bool LocalResource::remove(bool recursive)
{
    if (m_permanent)
        return false;
    // The node is marked deleted, and its children are cleared, before the node's lock is taken
    // for the removal on disk.
    m_deleted.store(true);
    clearChildren();
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_file.remove(recursive);
}

bool LocalResource::copyLocal(const QString &destination, const BeneathOpener *destinationTop)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_file.copyLocal(destination, destinationTop ? *destinationTop : BeneathOpener());
}

bool LocalResource::moveLocal(const QString &destination, const BeneathOpener *destinationTop)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // A share's own folder (and any fixed item) stays where the user put it.
    if (m_permanent)
        return false;
    return m_file.moveLocal(destination, destinationTop ? *destinationTop : BeneathOpener());
}

bool LocalResource::renameLocal(const QString &destination, const BeneathOpener *destinationTop)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (m_permanent)
        return false;
    return m_file.renameLocal(destination, destinationTop ? *destinationTop : BeneathOpener());
}

void LocalResource::setMemoryContent(const QByteArray &content, const QString &contentType)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // An open memory backend is closed before it is replaced. The node then serves the new
    // content, as content kind 2.
    if (m_memory && m_memory->isOpen())
        m_memory->close();
    m_memory.reset(new MemFileBackend(content, contentType));
    m_contentKind = 2;
    m_device = m_memory.get();
    m_memory->attach(this);
}
