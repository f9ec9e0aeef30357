#pragma once

// The HEX file a station loaded at its start, watched while it runs: a station flashes on
// from the image it loaded (its bytes, its hash in every report), whatever becomes of the
// file; when the file's bytes on disk are no longer those, the operator is told once, so
// that a new build is not taken for flashed when it is not.

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

class TImageFileWatch : public QObject {
    Q_OBJECT
public:
    // sha256: of the bytes loaded, in hex.
    TImageFileWatch(QString path, QString sha256);

    // "fw.hex changed at 10:42; still flashing the image loaded at 08:00, sha256 …; restart
    // to take the new one"
    static QString Notice(const QString& shownName, const QDateTime& changed, const QDateTime& loaded,
                          const QString& sha256);

signals:
    // The file's bytes differ from those loaded; once.
    void Changed(const QDateTime& when);

private:
    void Look();

    QString Path;
    QString Sha256;
    QFileSystemWatcher Watcher;
    QTimer Quiet; // a writer's burst of changes is looked at once, when it has paused
    bool Said = false;
};
