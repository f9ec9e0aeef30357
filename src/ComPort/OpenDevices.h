#pragma once

// Which processes of this machine have which files open, from one look through /proc:
// the answer to "who else has this device open" for every port that asks at about the
// same time. Many ports opening at once (a run of 64 devices) share one look instead of
// each reading every descriptor of every process. No widgets here.

#include <QByteArray>
#include <QtGlobal>
#include <memory>
#include <vector>

class TOpenDevices {
public:
    struct TProcess {
        qint64 Pid = 0;
        std::vector<QByteArray> Files; // what its descriptors name (files, devices), sorted
        std::vector<int> PtyMasters;   // the pseudo-terminals whose master side it holds
    };

    // A look that began after this call: a port that asks while a look is on its way
    // waits for the next one, and every port waiting for that takes its answer. So the
    // answer is never older than the question, however many ask at once.
    static std::shared_ptr<const TOpenDevices> Fresh();

    // One look now, in /proc's order (as far as this user may look into other processes).
    static TOpenDevices Look();

    // The first process other than `skip` with `device` (a canonical path) open; 0 when
    // none. A process that also holds the master side of the same pseudo-terminal counts
    // only with masterCounts.
    qint64 FirstWith(const QByteArray& device, qint64 skip, bool masterCounts) const;

    std::vector<TProcess> Processes;

    // The start (4 KiB) of a small file of /proc, such as a process's comm or fdinfo;
    // empty when it cannot be read. It follows no link and never blocks.
    static QByteArray ReadSmallFile(const QByteArray& path);
};
