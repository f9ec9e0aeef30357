/*
 * Names the series that a plan draws its numbers from, and fills a plan's list from a text file,
 * checking each number against the plan's field. So plan.Field must be set before the list is
 * loaded.
 */
#include "ProductionRecord/SerialPlan.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSet>

QString TSerialPlan::Series() const
{
    // The hash, not the path, names a list: a renamed copy goes on where it was, an edited one is
    // a new series.
    return FromList() ? QStringLiteral("list:") + ListSha256 : QStringLiteral("counter");
}

bool LoadSerialList(const QString& path, TSerialPlan& plan, QString& problem)
{
    // A plain file only: a FIFO would hang the program, a device fill its memory.
    const QFileInfo info(path);
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot read the serial number list %1: %2")
                      .arg(path, info.exists() && !info.isFile() ? QStringLiteral("not a regular file")
                                                                 : file.errorString());
        return false;
    }
    // The hash and the numbers come from the same bytes, at most 8 MiB (8388608) of them.
    const QByteArray content = file.read(8 << 20);
    plan.ListFile = path;
    plan.ListSha256 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    // From here on a refusal leaves the plan partly filled, so it is of use only after true.
    plan.List.clear();
    QSet<quint64> seen;
    int lineNumber = 0;
    for (const QByteArray& raw : content.split('\n')) {
        ++lineNumber;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty())
            continue;
        quint64 number = 0;
        const QString where = QStringLiteral("line %1 of %2").arg(lineNumber).arg(path);
        if (!ParseSerialNumber(line, number)) {
            problem = QStringLiteral("%1: \"%2\" is not a number").arg(where, line.left(40));
            return false;
        }
        if (number > plan.Field.Largest()) {
            problem = QStringLiteral("%1: %2 does not fit the serial number's format %3 (at most %4)")
                          .arg(where, line.left(40), plan.Field.FormatName())
                          .arg(plan.Field.Largest());
            return false;
        }
        // Compared by value: "16" on one line and "0x10" on another are the same number.
        if (seen.contains(number)) {
            problem = QStringLiteral("%1: %2 is in the list twice; each number is for one unit").arg(where).arg(number);
            return false;
        }
        seen.insert(number);
        plan.List << number;
    }
    if (plan.List.isEmpty()) {
        problem = QStringLiteral("the serial number list %1 holds no number").arg(path);
        return false;
    }
    return true;
}
