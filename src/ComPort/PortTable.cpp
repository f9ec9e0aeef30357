/*
 * Translates between COM numbers and device paths, first by the explicit table and then by the
 * pattern for any number, and hands out the adapter list, either replaced or the system's.
 */
#include "ComPort/PortTable.h"

#include <QRegularExpression>
#include <QStringList>

void TPortTable::Set(int comNumber, const QString& devicePath) { Paths[comNumber] = devicePath; }

QString TPortTable::DevicePath(int comNumber) const
{
    const auto it = Paths.find(comNumber);
    // An entry wins over the pattern even when its path is empty, so a number can be set to have
    // no device.
    if (it != Paths.end())
        return it->second;
    return comNumber >= FirstPort && comNumber <= HighestComNumber && TakesAnyComNumber() ? AnyNumberPattern.arg(comNumber) : QString();
}

int TPortTable::ComNumberOf(const QString& devicePath) const
{
    for (const auto& [number, path] : Paths)
        if (!path.isEmpty() && path == devicePath)
            return number;
    if (!TakesAnyComNumber())
        return 0;
    // The text around %1 is escaped because a path may hold characters special to a regular
    // expression, such as backslashes and dots.
    QStringList parts = AnyNumberPattern.split(QLatin1String("%1"));
    for (QString& part : parts)
        part = QRegularExpression::escape(part);
    const QRegularExpression pattern(QLatin1Char('^') + parts.join(QLatin1String("([1-9][0-9]{0,4})")) +
                                         QLatin1Char('$'),
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(devicePath);
    const int number = match.hasMatch() ? match.captured(1).toInt() : 0;
    // Five digits reach 99999, so with the pattern "COM%1" a path "COM70000" matches but gives 0;
    // "COM05" does not match at all.
    return number <= HighestComNumber ? number : 0;
}

std::vector<TAdapterInfo> TPortTable::Adapters() const
{
    if (AdapterList)
        return *AdapterList;
    return SystemAdapters();
}

const std::vector<TAdapterInfo>& TSystemAdapters::List()
{
    // An empty list counts as known too, so a system without adapters is not asked again until
    // Forget.
    if (!Known)
        Known = SystemAdapters();
    return *Known;
}
