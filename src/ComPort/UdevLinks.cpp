/*
 * Resolves the device path once, then looks in the two folders for a link whose resolved target is
 * that same path.
 */
#include "ComPort/UdevLinks.h"

#include <QDir>
#include <QFileInfo>

namespace {

QString LinkTo(const QString& folder, const QString& canonicalDevice)
{
    const QDir dir(folder);
    // System lets links to device nodes through, which Files alone leaves out; the name order
    // settles which of several matching links is returned.
    const QFileInfoList entries = dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries)
        if (entry.isSymLink() && entry.canonicalFilePath() == canonicalDevice)
            return entry.filePath();
    return {};
}

} // namespace

QString TUdevLinks::Slot() const { return ByPath.isEmpty() ? QString() : QFileInfo(ByPath).fileName(); }

TUdevLinks FindUdevLinks(const QString& devicePath, const QString& serialFolder)
{
    const QString canonical = QFileInfo(devicePath).canonicalFilePath();
    // A dangling link also resolves to an empty string, so an empty path would match it.
    if (canonical.isEmpty())
        return {};
    return {LinkTo(serialFolder + QStringLiteral("/by-id"), canonical),
            LinkTo(serialFolder + QStringLiteral("/by-path"), canonical)};
}
