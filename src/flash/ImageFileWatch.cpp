#include "flash/ImageFileWatch.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace {

// Far above any HEX file of a 64 KiB image: a file that grew past it has changed.
constexpr qint64 MostBytesRead = 64 * 1024 * 1024;

} // namespace

TImageFileWatch::TImageFileWatch(QString path, QString sha256) : Path(std::move(path)), Sha256(std::move(sha256))
{
    // The folder too: a build or an editor often writes a new file and renames it over
    // the old one, which the file's own watch does not outlive.
    Watcher.addPath(Path);
    Watcher.addPath(QFileInfo(Path).absolutePath());
    Quiet.setSingleShot(true);
    Quiet.setInterval(200);
    connect(&Watcher, &QFileSystemWatcher::fileChanged, &Quiet, qOverload<>(&QTimer::start));
    connect(&Watcher, &QFileSystemWatcher::directoryChanged, &Quiet, qOverload<>(&QTimer::start));
    connect(&Quiet, &QTimer::timeout, this, &TImageFileWatch::Look);
}

void TImageFileWatch::Look()
{
    if (Said)
        return;
    if (!Watcher.files().contains(Path))
        Watcher.addPath(Path); // the file renamed over the old one
    // Only a regular file is read (a FIFO put in its place would hang the station); a file
    // that is gone for the moment is looked at again when it is back.
    const QFileInfo info(Path);
    if (!info.exists())
        return;
    QString now;
    QFile file(Path);
    if (info.isFile() && info.size() <= MostBytesRead && file.open(QIODevice::ReadOnly))
        now = QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
    if (now == Sha256)
        return;
    Said = true;
    Watcher.removePaths(Watcher.files() + Watcher.directories());
    emit Changed(QDateTime::currentDateTime());
}

QString TImageFileWatch::Notice(const QString& shownName, const QDateTime& changed, const QDateTime& loaded,
                                const QString& sha256)
{
    return QStringLiteral("%1 changed at %2; still flashing the image loaded at %3, sha256 %4; restart to take the new one")
        .arg(shownName, changed.toString(QStringLiteral("HH:mm")), loaded.toString(QStringLiteral("HH:mm")),
             sha256.left(16));
}
