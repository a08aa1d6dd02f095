#pragma once

#include <QStringList>

// The serving process: a host resource sharing one folder and one file worker per
// relay port, each on its own thread, linked to the benchmark's relay ends. Runs until
// the last link ends.
int runServeNode(const QStringList &arguments);
