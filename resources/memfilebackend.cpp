/*
 * Serves a byte array held in memory as a random-access device. Reads, writes, seeks and the size
 * all go to m_buffer, a QBuffer over m_content, while the QIODevice base keeps its own open state
 * and position in step with it. Both must be opened by open() before reading, and close() shuts
 * both. attach and reload only set the file attributes and content type on a resource.
 */
#include "memfilebackend.h"

#include "cloudresource.h"

#include <QUuid>

MemFileBackend::MemFileBackend()
    : MemFileBackend(QByteArray(), QString())
{
}

// m_buffer wraps m_content by address, so writes land in m_content. The storage id gets a fresh
// UUID, so each backend's id differs from every other one.
MemFileBackend::MemFileBackend(const QByteArray &content, const QString &contentType)
    : m_content(content)
    , m_buffer(&m_content)
    , m_storageId(QStringLiteral("RAM_%1").arg(QUuid::createUuid().toString()))
    , m_contentType(contentType)
{
}

MemFileBackend::~MemFileBackend()
{
    m_buffer.close();
}

bool MemFileBackend::open(OpenMode mode)
{
    // Unbuffered: a read-ahead buffer here would let atEnd() of the buffer run ahead of pos().
    if (!QIODevice::open(mode | QIODevice::Unbuffered))
        return false;
    // If the buffer refuses the mode, the base is closed again so the two never disagree about
    // being open.
    if (!m_buffer.open(mode)) {
        QIODevice::close();
        return false;
    }
    return true;
}

void MemFileBackend::close()
{
    m_buffer.close();
    QIODevice::close();
}

qint64 MemFileBackend::size() const
{
    return m_buffer.size();
}

bool MemFileBackend::seek(qint64 position)
{
    // The buffer moves first, so a refused position leaves the base position where it was.
    if (!m_buffer.seek(position))
        return false;
    return QIODevice::seek(position);
}

bool MemFileBackend::atEnd() const
{
    return m_buffer.atEnd();
}

// Goes through seek() and the base read(), which ends in readData(). A refused position gives an
// empty array.
QByteArray MemFileBackend::readAt(qint64 position, qint64 maxLength)
{
    if (!seek(position))
        return QByteArray();
    return read(maxLength);
}

bool MemFileBackend::attach(CloudResource *resource)
{
    resource->setAttributes({{QStringLiteral("isFile"), true},
                             {QStringLiteral("isDir"), false},
                             {QStringLiteral("isReadable"), true},
                             {QStringLiteral("contentType"), m_contentType}});
    return true;
}

bool MemFileBackend::reload(CloudResource *resource)
{
    return attach(resource);
}

QByteArray MemFileBackend::content() const
{
    return m_content;
}

qint64 MemFileBackend::readData(char *data, qint64 maxLength)
{
    return m_buffer.read(data, maxLength);
}

qint64 MemFileBackend::writeData(const char *data, qint64 length)
{
    return m_buffer.write(data, length);
}
