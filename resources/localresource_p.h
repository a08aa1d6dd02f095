#pragma once

#include "localresource.h"

#include <mutex>

// What the files of LocalResource share: the instance registry and the node cache's list.

namespace LocalResourceShared {

// Guards every node's instance list and every instance's source pointer. Nothing else is
// locked while it is held, so it can be taken under any node lock.
extern std::mutex instanceRegistry;

} // namespace LocalResourceShared

// The list of cached nodes, most recently used first. Its lock is a leaf: nothing else is
// taken while it is held, except the instance registry.
class NodeCacheList
{
public:
    static void add(LocalResource *node, qint64 cost);
    static void remove(LocalResource *node);
    static void touch(LocalResource *node);
    static void resize(LocalResource *node, qint64 cost);
    // Drops the least recently used nodes of the tree guarded by `tree` (held by the caller)
    // until the cache is within its budget. Only leaves go: a folder goes once its children
    // have. A node is kept while it is pinned, has instances or carries a public link.
    // Returns the estimated bytes dropped.
    static qint64 trim(std::recursive_mutex *tree);

private:
    static std::mutex &lock();
    static LocalResource *&head();
    static LocalResource *&tail();
    // Need lock().
    static void unlink(LocalResource *node);
    static void linkFront(LocalResource *node);
};
