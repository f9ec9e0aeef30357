/*
 * Tests and rewrites port names as text, without asking the system whether a port exists. The
 * device prefix is shared by building a path and checking one; showing a port has its own,
 * narrower pattern.
 */
#include "ComPort/WinPortNames.h"

#include <QRegularExpression>

namespace WinPortNames {

namespace {

const QString DevicePrefix = QStringLiteral("\\\\.\\");

} // namespace

QString ComDevicePattern() { return DevicePrefix + QStringLiteral("COM%1"); }

bool IsDeviceName(const QString& name)
{
    if (!name.startsWith(DevicePrefix))
        return false;
    // One name after the prefix: no folder, drive, stream or wildcard of a file.
    static const QRegularExpression device(QStringLiteral("^[A-Za-z0-9_#{}.-]+$"));
    const QString rest = name.mid(DevicePrefix.size());
    // The pattern allows dots inside a name, so the two folder names made of dots alone are
    // refused here.
    return device.match(rest).hasMatch() && rest != QLatin1String(".") && rest != QLatin1String("..");
}

QString Shown(const QString& devicePath)
{
    // Numbers start at 1 without leading zeros: \\.\com5 is shown as COM5, while \\.\COM05 and
    // \\.\CNCA0 come back unchanged.
    static const QRegularExpression com(QStringLiteral("^\\\\\\\\\\.\\\\(COM[1-9][0-9]*)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = com.match(devicePath);
    return match.hasMatch() ? match.captured(1).toUpper() : devicePath;
}

QString NotAPortText(const QString& name)
{
    return QStringLiteral("%1 is not a port: give COMn or \\\\.\\COMn (--list-ports lists the ports there are)")
        .arg(name);
}

} // namespace WinPortNames
