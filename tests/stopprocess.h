#pragma once

// Ends a helper program a test started: asked to stop first, killed when it does not.

#include <QProcess>

inline void StopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}
