#pragma once

// What another program can do to a firmware file while the reader has it open, and the
// files that are no plain files, in each system's terms (filefaults_unix.h,
// filefaults_win.h). Every change returns whether the system let it be made.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

inline bool Rewrite(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

#ifdef _WIN32
#include "filefaults_win.h"
#else
#include "filefaults_unix.h"
#endif
