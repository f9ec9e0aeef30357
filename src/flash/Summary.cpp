/*
 * Turns the reports of several devices into text. TotalsLine counts them by category in one line;
 * SummaryLines writes a line for each device and ends with that same totals line.
 */
#include "flash/Summary.h"

#include "flash/FlashView.h"

#include <map>

QString TotalsLine(const std::vector<TDeviceReport>& reports, const QString& what)
{
    // OK first, then the failures in the order they first came.
    std::vector<std::pair<QString, int>> counts{{QStringLiteral("OK"), 0}};
    for (const TDeviceReport& report : reports) {
        const QString category = report.Result.Category();
        // A linear search in a vector keeps the order of first appearance, which a map sorted by
        // name would lose.
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == category; });
        if (it == counts.end())
            counts.emplace_back(category, 1);
        else
            ++it->second;
    }
    QStringList parts;
    // OK is listed even at zero: two devices without contact read "2 devices: 0 OK, 2 no contact",
    // and no reports at all read "0 devices: 0 OK".
    for (const auto& [category, n] : counts)
        if (n > 0 || category == QLatin1String("OK"))
            parts << QStringLiteral("%1 %2").arg(n).arg(category);
    return QStringLiteral("%1 %2%3: %4")
        .arg(reports.size())
        .arg(what, reports.size() == 1 ? QString() : QStringLiteral("s"), parts.join(QStringLiteral(", ")));
}

QStringList SummaryLines(const std::vector<TDeviceReport>& reports)
{
    QStringList lines{QStringLiteral("Summary:")};
    for (const TDeviceReport& report : reports) {
        const QString details = report.Device.Details();
        lines << QStringLiteral("  %1%2  %3  %4 s")
                     .arg(report.Device.Port, details.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(details),
                          report.Result.Ok() ? QStringLiteral("OK")
                                             : report.Result.WithNextStep(
                                                   TFlashView::WithoutPort(report.Device.Port, report.Result.Verdict())))
                     .arg(report.Result.Seconds, 0, 'f', 1);
    }
    lines << TotalsLine(reports);
    return lines;
}
