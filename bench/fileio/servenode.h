#pragma once

#include <QStringList>

// The serving process: a host resource sharing one folder and one file worker
// on its own thread, linked to the benchmark's relay end. Runs until the link ends.
int runServeNode(const QStringList &arguments);
