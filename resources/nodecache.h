#pragma once

#include <QtGlobal>

// The budget of the resource tree's node cache: how many bytes of tree nodes that no request,
// instance or public link needs may stay in memory. Past it, such nodes are dropped, least
// recently used first, and made again from the disk when they are next asked for.
namespace NodeCache {

constexpr qint64 DefaultBudget = 32 * 1024 * 1024;

void setBudget(qint64 bytes);
qint64 budget();
// Estimated bytes held by cached nodes, and their number, process-wide.
qint64 usage();
int count();
// Nodes dropped since the process started.
qint64 dropped();

} // namespace NodeCache
