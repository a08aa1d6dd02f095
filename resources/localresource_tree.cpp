// The tree: walking it for a request, making children on demand and keeping them in step
// with the folder's listing.

#include "localresource_p.h"

#include "pathguard.h"

#include <QDir>

#include <algorithm>

namespace {

// The nodes a request walks through, pinned until it is done, then marked as used with the
// deepest first, so that a folder is always more recent than what lies below it.
class PinnedPath
{
public:
    explicit PinnedPath(LocalResource *top)
    {
        std::lock_guard<std::recursive_mutex> tree(*top->treeLock());
        top->pin();
        m_nodes.append(top);
    }
    ~PinnedPath()
    {
        for (int i = m_nodes.size() - 1; i >= 0; --i)
            touchNode(m_nodes.at(i));
        for (int i = m_nodes.size() - 1; i >= 0; --i)
            m_nodes.at(i)->unpin();
    }
    // `node` comes pinned.
    void push(LocalResource *node) { m_nodes.append(node); }
    static void touchNode(LocalResource *node);

private:
    QList<LocalResource *> m_nodes;
};

} // namespace

void PinnedPath::touchNode(LocalResource *node)
{
    NodeCacheList::touch(node);
}

QStringList LocalResource::childNames()
{
    reload(true);
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    // Folders first, then by name ignoring case: the order a listing is shown in.
    QList<QPair<bool, QString>> entries;
    entries.reserve(m_children.size());
    for (auto it = m_children.constBegin(); it != m_children.constEnd(); ++it)
        entries.append({!it.value()->isDir(), it.key()});
    std::sort(entries.begin(), entries.end(), [](const QPair<bool, QString> &a, const QPair<bool, QString> &b) {
        if (a.first != b.first)
            return !a.first;
        const int order = a.second.compare(b.second, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a.second < b.second;
    });
    QStringList names;
    names.reserve(entries.size());
    for (const auto &entry : qAsConst(entries))
        names.append(entry.second);
    return names;
}

void LocalResource::refresh()
{
    // An instance re-reads its own item: its node may go away under it on another thread,
    // and the instance sees the same file.
    reload(false);
}

QString LocalResource::childLocalPath(const QString &name) const
{
    return m_absolutePath + QDir::separator() + name;
}

LocalResource *LocalResource::makeChild(const QString &name, const QString &query)
{
    auto *child = new LocalResource(childLocalPath(name), name, query, false, this);
    if (!child->m_file.isContained()) {
        child->m_deleted.store(true);
        delete child;
        return nullptr;
    }
    return child;
}

LocalResource *LocalResource::pinnedChild(const QString &name)
{
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    LocalResource *child = m_children.value(name);
    if (child)
        child->pin();
    return child;
}

void LocalResource::insertChild(const QString &name, LocalResource *child)
{
    m_children.insert(name, child);
    if (!m_instance && !m_underInstance)
        NodeCacheList::add(child, child->estimatedCost());
}

LocalResource *LocalResource::buildChild(const QString &name, bool load)
{
    LocalResource *made = makeChild(name, QString());
    if (!made)
        return nullptr;
    if (load)
        made->load();
    std::unique_lock<std::recursive_mutex> tree(*m_treeLock);
    if (LocalResource *existing = m_children.value(name)) {
        // Another request made it meanwhile: theirs stays, so that there is one node per item.
        existing->pin();
        tree.unlock();
        made->m_deleted.store(true);
        delete made;
        return existing;
    }
    insertChild(name, made);
    made->pin();
    return made;
}

CloudResource *LocalResource::findChild(const QStringList &parts, bool create)
{
    if (!PathGuard::areSafeNames(parts))
        return nullptr;
    LocalResource *node = this;
    {
        PinnedPath path(this);
        for (const QString &name : parts) {
            LocalResource *child = node->pinnedChild(name);
            if (!child && !create)
                return nullptr;
            if (!child)
                child = node->buildChild(name, true);
            if (!child)
                return nullptr;
            path.push(child);
            node = child;
        }
        if (!node->exists() || !node->isLoaded())
            node->load();
        // While the path is still pinned: what is handed back survives this trim.
        trimCache();
    }
    return node;
}

CloudResource *LocalResource::openInstance(const QStringList &parts, const QString &query, bool create)
{
    Q_UNUSED(create)
    if (!PathGuard::areSafeNames(parts))
        return nullptr;
    LocalResource *instance = nullptr;
    {
        // Walked with pins, not locks: everything that reads the disk below runs while other
        // requests go on through the tree.
        PinnedPath path(this);
        LocalResource *node = this;
        int walked = 0;
        for (const QString &name : parts) {
            LocalResource *child = node->pinnedChild(name);
            if (!child && walked == parts.size() - 1)
                break; // the item itself is made as an instance below
            if (!child)
                child = node->buildChild(name, false);
            if (!child)
                return nullptr;
            path.push(child);
            node = child;
            ++walked;
        }
        if (walked == parts.size()) {
            instance = new LocalResource(node, query);
        } else {
            instance = node->makeChild(parts.last(), query);
            if (!instance)
                return nullptr;
            // An instance outlives nothing it points at: it keeps its own copy of what it needs.
            instance->m_parent = nullptr;
        }
        instance->ensureLoaded();
        node->registerInstance(instance);
        trimCache();
    }
    return instance;
}

bool LocalResource::removeChild(const QString &name)
{
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    LocalResource *child = m_children.value(name);
    // One that a request is inside goes with a later listing.
    if (!child || child->isPinnedBelow())
        return false;
    m_children.remove(name);
    child->m_deleted.store(true);
    child->clearChildren();
    delete child;
    return true;
}

bool LocalResource::clearChildren()
{
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    QList<LocalResource *> children;
    for (auto it = m_children.begin(); it != m_children.end();) {
        // A node a request is inside stays until the request is done with it.
        if (it.value()->isPinnedBelow()) {
            ++it;
            continue;
        }
        children.append(it.value());
        it = m_children.erase(it);
    }
    for (LocalResource *child : qAsConst(children)) {
        child->m_deleted.store(true);
        child->clearChildren();
        delete child;
    }
    detachInstances();
    return true;
}

void LocalResource::updateChildren(const ChildAttributes &listing)
{
    // Known children take the listed attributes under the tree lock (memory only); new ones are
    // made outside it and registered after, unless another request made them meanwhile.
    QStringList missing;
    {
        std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
        for (auto it = listing.constBegin(); it != listing.constEnd(); ++it) {
            if (LocalResource *child = m_children.value(it.key()))
                child->setAttributes(it.value());
            else if (PathGuard::isSafeName(it.key()))
                missing.append(it.key());
        }
    }
    QList<LocalResource *> made;
    made.reserve(missing.size());
    for (const QString &name : qAsConst(missing)) {
        // The listing holds only entries that stay inside and has their attributes already.
        auto *child = new LocalResource(childLocalPath(name), name, QString(), false, this, QString(), false);
        child->setAttributes(listing.value(name));
        made.append(child);
    }
    QList<LocalResource *> surplus;
    {
        std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
        for (LocalResource *child : qAsConst(made)) {
            if (m_children.contains(child->m_name))
                surplus.append(child);
            else
                insertChild(child->m_name, child);
        }
        const QStringList names = m_children.keys();
        for (const QString &name : names) {
            if (!listing.contains(name) && !m_children.value(name)->isPermanent())
                removeChild(name);
        }
    }
    for (LocalResource *child : qAsConst(surplus)) {
        child->m_deleted.store(true);
        delete child;
    }
    if (!m_instance && !m_underInstance)
        trimCache();
}

void LocalResource::addFixedChild(const QString &name, const QString &localPath)
{
    if (!PathGuard::isSafeName(name))
        return;
    {
        std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
        if (m_children.contains(name))
            return;
    }
    // A fixed child is placed by the program, not by a request: it is its own boundary.
    auto *child = new LocalResource(localPath, name, QString(), true, this,
                                    PathGuard::realPath(QFileInfo(localPath).absoluteFilePath()));
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    if (m_children.contains(name)) {
        child->m_deleted.store(true);
        delete child;
        return;
    }
    m_children.insert(name, child);
}
