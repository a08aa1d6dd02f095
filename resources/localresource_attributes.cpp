// Loading an item's attributes from the disk, keeping them, and handing them out; listings
// and public links.

#include "localresource_p.h"

#include "resourcekeys.h"
#include "resourcelinks.h"

using namespace ResourceKeys;

namespace {

const QString keyEtag = QStringLiteral("etag");
const QString keyBytesToCache = QStringLiteral("bytesToCache");

} // namespace

// The etag is made from the absolute path with the query appended, so two instances of one file
// with different queries get different etags. It changes whenever the cached modification date or
// the content size changes. Both callers hold the node's lock while calling it.
QString LocalResource::computeETag()
{
    return makeETag(true, m_absolutePath + m_query, m_lastModDate.toString(), contentSize());
}

// Normalises the tree path: it always gains a leading slash. A folder's path ends in exactly one
// slash. A file's trailing slashes are stripped, except that "/" stays as it is. For example, a
// folder "docs" becomes "/docs/" and a file "a.txt//" becomes "/a.txt". It depends on m_isDir, so
// callers run it after that flag is set.
void LocalResource::applyPathRules()
{
    if (!m_path.startsWith(QLatin1Char('/')))
        m_path.prepend(QLatin1Char('/'));
    if (m_isDir) {
        if (!m_path.endsWith(QLatin1Char('/')))
            m_path.append(QLatin1Char('/'));
    } else {
        while (m_path.size() > 1 && m_path.endsWith(QLatin1Char('/')))
            m_path.chop(1);
    }
    m_file.setTreePath(m_path);
}

// The file-system work runs under the node's I/O lock only: the attributes are read first and
// then stored under the node's lock for a moment, so nobody else waits for the disk.
void LocalResource::load()
{
    std::lock_guard<std::mutex> io(m_ioLock);
    loadUnderIo();
}

// Needs the node's I/O lock. The content kind is read under the node's lock, which is let go again
// before either backend is attached, so the node's lock is never held across disk work.
void LocalResource::loadUnderIo()
{
    m_file.attach(this);
    const bool memory = [this] {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        return m_contentKind == 2;
    }();
    if (memory)
        m_memory->attach(this);
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        // The etag is computed only after both backends are attached, so it reflects the date and
        // size they leave behind.
        m_etag = computeETag();
    }
    m_loaded.store(true);
    // The texts may have changed, so the node's cost in the cache is estimated again.
    updateCacheCost();
}

void LocalResource::containBeneath(const BeneathOpener &opener)
{
    // How the item is reached is file-system state, like what a load reads through it.
    std::lock_guard<std::mutex> io(m_ioLock);
    // The containment is changed before the load, so the attributes are read again through the new
    // opener. The I/O lock keeps a concurrent load from reading through the old one.
    m_file.setContainment(opener);
    loadUnderIo();
}

void LocalResource::ensureLoaded()
{
    std::lock_guard<std::mutex> io(m_ioLock);
    // The flag is tested inside the I/O lock, so two requests that race here load the node only
    // once.
    if (!isLoaded())
        loadUnderIo();
}

void LocalResource::reload(bool force)
{
    std::lock_guard<std::mutex> io(m_ioLock);
    reloadUnderIo(force);
}

void LocalResource::reloadUnderIo(bool force)
{
    // The kind, existence and cached date are copied under the node's lock, and the lock is let go
    // before the disk is touched.
    int kind = 1;
    bool exists = false;
    QDateTime cachedModified;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        kind = m_contentKind;
        exists = m_exists;
        cachedModified = m_lastModDate;
    }
    if (!force && isLoaded() && kind == 1)
        m_loaded.store(m_file.lastModified() == cachedModified);
    // An early return needs the node to be still loaded and the item to have existed. A cached
    // missing item is always read again, so a file created since then is found.
    if (!force && isLoaded() && exists)
        return;
    // Memory content is never compared by date: its backends are attached again instead of
    // reloading the file.
    if (kind == 2) {
        m_file.attach(this);
        m_memory->attach(this);
    } else {
        m_file.reload(this);
    }
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        m_etag = computeETag();
    }
    m_loaded.store(true);
    updateCacheCost();
}

// Only known keys are applied; any other key is ignored. Afterwards the etag is recomputed and the
// path rules are applied again, because m_isDir may have changed.
void LocalResource::setAttributes(const AttributeMap &map)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &key = it.key();
        const QVariant &value = it.value();
        if (key == keyLastModDate)
            m_lastModDate = value.toDateTime();
        else if (key == keyCreatedDate)
            m_createdDate = value.toDateTime();
        else if (key == keyLastReadDate)
            m_lastReadDate = value.toDateTime();
        else if (key == keyContentType)
            m_contentType = value.toString();
        else if (key == keyExists)
            m_exists = value.toBool();
        else if (key == keyIsReadable)
            m_readable = value.toBool();
        else if (key == keyIsWritable)
            m_writable = value.toBool();
        else if (key == keyParentExists)
            m_parentExists = value.toBool();
        else if (key == keyIsDir)
            m_isDir = value.toBool();
        else if (key == keyIsFile)
            m_isFile = value.toBool();
        else if (key == keyIsExecutable)
            m_executable = value.toBool();
        else if (key == keyBlockSize)
            m_blockSize = quint32(value.toLongLong());
        else if (key == keyBytesAvailable)
            m_bytesAvailable = value.toLongLong();
        else if (key == keyBytesFree)
            m_bytesFree = value.toLongLong();
        else if (key == keyBytesTotal)
            m_bytesTotal = value.toLongLong();
        else if (key == keyBytesUsed)
            m_bytesUsed = value.toLongLong();
        else if (key == keyNlink)
            m_nlink = quint32(value.toInt());
        else if (key == keyStorageId)
            m_storageId = value.toString();
        else if (key == keyCustomAttributes)
            m_customAttributes = value.toHash();
        else if (key == keyLink) {
            m_link = value.toString();
            // m_hasLink mirrors m_link as an atomic, so the cache trim can read it without the
            // node's lock; a node with a link is never dropped.
            m_hasLink.store(!m_link.isEmpty());
        }
        else if (key == keyLinkData)
            m_linkData = value.toHash();
    }
    m_etag = computeETag();
    applyPathRules();
}

AttributeMap LocalResource::attributes()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    AttributeMap map;
    // The size comes from the current device, which is the memory backend when the node serves
    // generated content.
    map.insert(keySize, m_device->size());
    map.insert(keyLastModDate, m_lastModDate);
    map.insert(keyCreatedDate, m_createdDate);
    map.insert(keyLastReadDate, m_lastReadDate);
    map.insert(keyContentType, m_contentType);
    map.insert(keyExists, m_exists);
    map.insert(keyIsReadable, m_readable);
    map.insert(keyIsWritable, m_writable);
    map.insert(keyParentExists, m_parentExists);
    map.insert(keyIsDir, m_isDir);
    map.insert(keyIsFile, m_isFile);
    map.insert(keyIsExecutable, m_executable);
    map.insert(keyBlockSize, m_blockSize);
    map.insert(keyBytesAvailable, m_bytesAvailable);
    map.insert(keyBytesFree, m_bytesFree);
    map.insert(keyBytesTotal, m_bytesTotal);
    map.insert(keyBytesUsed, m_bytesUsed);
    map.insert(keyNlink, m_nlink);
    map.insert(keyStorageId, m_storageId);
    map.insert(keyEtag, m_etag);
    map.insert(keyCustomAttributes, m_customAttributes);
    // The link and its data are handed out only when a link is set.
    if (!m_link.isEmpty()) {
        map.insert(keyLink, m_link);
        map.insert(keyLinkData, m_linkData);
    }
    if (m_contentKind == 2)
        map.insert(keyBytesToCache, m_memory->content());
    return map;
}

ChildAttributes LocalResource::childrenAttributes()
{
    // Only the I/O lock is held: the listing is serialised with loads of this node without
    // blocking readers of its attributes.
    std::lock_guard<std::mutex> io(m_ioLock);
    return m_file.listing();
}

QVariantHash LocalResource::customAttributes()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_customAttributes;
}

QVariantHash LocalResource::linkData()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_linkData;
}

QString LocalResource::createPublicLink(const QVariantHash &linkData)
{
    QString itemPath;
    QString filePath;
    QVariantHash data = linkData;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        // When the link store is not ready, the current link is returned unchanged and nothing is
        // requested.
        if (!ResourceLinks::ready())
            return m_link;
        itemPath = m_path;
        filePath = m_file.absoluteFilePath();
        // The title from the custom attributes is added to a copy, so the caller's hash is left as
        // it was.
        data.insert(QStringLiteral("title"), m_customAttributes.value(QStringLiteral("title")));
    }
    // Not under the node's lock: the store answers from the main thread, which may need it.
    const QString link = ResourceLinks::requestLink(itemPath, filePath, data);
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // The answer is stored even when it is empty, and m_hasLink is then cleared.
    m_link = link;
    m_hasLink.store(!m_link.isEmpty());
    return m_link;
}

void LocalResource::removePublicLink()
{
    QString itemPath;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        itemPath = m_path;
        m_link.clear();
        m_hasLink.store(false);
    }
    // The link is cleared locally even when the store is not ready; the removal is requested only
    // when it is ready, and outside the lock.
    if (ResourceLinks::ready())
        ResourceLinks::requestRemoval(itemPath);
}
