#pragma once

// The log of a whole, good update as the window writes it and as belvoran-flash prints it
// when it is not on a terminal, each line optionally after a prefix (a port's "COM1: ").

#include <QString>
#include <QStringList>

inline QStringList SektorLines(int first, int last, const QString& prefix = QString())
{
    QStringList lines;
    for (int n = first; n <= last; ++n)
        lines << prefix + QString::asprintf("Sektor %03d OK", n);
    return lines;
}

inline QStringList CompleteLog(int sum, const QString& prefix = QString(),
                               const QString& verdict = QStringLiteral("Prüfsumme OK"))
{
    return QStringList{prefix + "Verbindungsaufnahme", prefix + "Verbindung mit Belvoran"} + SektorLines(5, 493, prefix) +
           QStringList{prefix + QString::number(sum), prefix + verdict};
}
