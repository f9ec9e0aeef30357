/*
 * Turns recorded units into text in one of three forms and prints it. ListUnits opens the record,
 * reads its units and hands them to UnitListing, which builds the whole output in memory before a
 * byte is written; a record that cannot be read therefore leaves standard output untouched. Absent
 * values, held as empty text or negative numbers, become null in JSON and empty fields in CSV.
 * UnitTotals counts the units by state for the last line of the plain rows.
 */
#include "flash/UnitListing.h"

#include "flash/ExitStatus.h"
#include "flash/OutputStreams.h"
#include "ComPort/NameBytes.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

// An absent text keeps its key with a null value, so every JSON row has the same keys.
QJsonValue TextOrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }
// Only negative numbers mean absent; a checksum of 0 is a value and stays 0.
QJsonValue NumberOrNull(int n) { return n >= 0 ? QJsonValue(n) : QJsonValue(); }

// A CSV field: quoted when it holds a comma, a quote or a line break (RFC 4180); one
// that a spreadsheet would take for a formula gets a leading apostrophe.
QString CsvField(QString text)
{
    // Comes before the quoting, so that the apostrophe ends up inside the quotes: =A,1 is written
    // as "'=A,1".
    if (!text.isEmpty() && QStringLiteral("=+-@").contains(text.front()))
        text.prepend(QLatin1Char('\''));
    // Quotes within the text are doubled before the outer ones go on: a"b becomes "a""b".
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\n')) ||
        text.contains(QLatin1Char('\r')))
        return QLatin1Char('"') + text.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return text;
}

// The CSV counterpart of NumberOrNull: a negative number gives an empty field.
QString IntText(int n) { return n >= 0 ? QString::number(n) : QString(); }

} // namespace

// Two units ok, one taken and one free give "3 units: 2 ok, 1 in progress; 1 number went back,
// never sent". The free one is left out of the 3.
QString UnitTotals(const QList<TRecordedUnit>& units)
{
    // The states in the order a unit goes through them; free numbers are no units.
    const QStringList states{QStringLiteral("ok"), QStringLiteral("failed"), QStringLiteral("interrupted"),
                             QStringLiteral("taken")};
    QStringList parts;
    int count = 0;
    int free = 0;
    for (const QString& state : states) {
        int n = 0;
        for (const TRecordedUnit& unit : units)
            n += unit.State == state;
        // The count is the sum of the listed states, so it always agrees with the parts printed
        // after it.
        count += n;
        // The ok part is printed even at zero, so an empty list reads "0 units: 0 ok" rather than
        // ending at the colon.
        if (n > 0 || state == QLatin1String("ok"))
            parts << QStringLiteral("%1 %2").arg(n).arg(state == QLatin1String("taken") ? QStringLiteral("in progress")
                                                                                        : state);
    }
    for (const TRecordedUnit& unit : units)
        free += unit.State == QLatin1String("free");
    QString line = QStringLiteral("%1 unit%2: %3").arg(count).arg(count == 1 ? "" : "s", parts.join(QStringLiteral(", ")));
    if (free > 0)
        line += QStringLiteral("; %1 number%2 went back, never sent").arg(free).arg(free == 1 ? "" : "s");
    return line;
}

QByteArray UnitListing(const QList<TRecordedUnit>& units, TUnitListing form)
{
    QByteArray out;
    switch (form) {
    case TUnitListing::Json:
        for (const TRecordedUnit& u : units) {
            const QJsonObject row{
                {QStringLiteral("serial"), u.Number},
                {QStringLiteral("state"), u.State},
                {QStringLiteral("sent"), u.FieldSent},
                {QStringLiteral("outcome"), TextOrNull(u.Outcome)},
                {QStringLiteral("verdict"), TextOrNull(u.Verdict)},
                {QStringLiteral("received_checksum"), NumberOrNull(u.ReceivedChecksum)},
                {QStringLiteral("sum"), NumberOrNull(u.ImageSum)},
                {QStringLiteral("station"), TextOrNull(u.Station)},
                {QStringLiteral("port"), TextOrNull(u.Port)},
                {QStringLiteral("by_id"), TextOrNull(u.AdapterById)},
                {QStringLiteral("adapter_serial"), TextOrNull(u.AdapterSerial)},
                {QStringLiteral("file"), TextOrNull(u.File)},
                {QStringLiteral("file_sha256"), TextOrNull(u.FileSha256)},
                {QStringLiteral("started"), TextOrNull(u.Started)},
                {QStringLiteral("ended"), TextOrNull(u.Ended)},
                {QStringLiteral("attempts"), u.Attempts},
            };
            // JSON Lines needs one object per line: the compact form adds no line breaks, and
            // those inside a text are escaped. QJsonObject sorts its keys, so the output does not
            // follow the order above.
            out += QJsonDocument(row).toJson(QJsonDocument::Compact) + '\n';
        }
        return out;
    case TUnitListing::Csv:
        // Written also for an empty list. The names are matched to the values below by position
        // alone, so a new column has to go into the same place in both.
        out += "serial,state,sent,outcome,verdict,received_checksum,sum,station,port,by_id,adapter_serial,file,"
               "file_sha256,started,ended,attempts\r\n";
        for (const TRecordedUnit& u : units) {
            const QStringList fields{u.Number,          u.State,
                                     u.FieldSent ? QStringLiteral("1") : QStringLiteral("0"),
                                     u.Outcome,         u.Verdict,
                                     IntText(u.ReceivedChecksum), IntText(u.ImageSum),
                                     u.Station,         u.Port,
                                     u.AdapterById,     u.AdapterSerial,
                                     u.File,            u.FileSha256,
                                     u.Started,         u.Ended,
                                     QString::number(u.Attempts)};
            QStringList quoted;
            // Each field is quoted on its own before the join; afterwards a comma in a file name
            // could not be told from a separator.
            for (const QString& f : fields)
                quoted << CsvField(f);
            out += quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
        }
        return out;
    case TUnitListing::Rows:
        for (const TRecordedUnit& u : units) {
            // 11 is the length of "interrupted", the longest state UnitTotals knows, so the
            // columns after it line up.
            QString line = QStringLiteral("%1  %2").arg(u.Number, u.State.leftJustified(11));
            if (!u.Verdict.isEmpty())
                line += QStringLiteral("  ") + u.Verdict;
            line += QStringLiteral("  %1 %2").arg(u.Station, u.Port);
            if (!u.AdapterSerial.isEmpty())
                line += QStringLiteral(" (adapter %1)").arg(u.AdapterSerial);
            line += QStringLiteral("  %1  %2 .. %3  %4 attempt%5")
                        .arg(u.File, u.Started, u.Ended.isEmpty() ? QStringLiteral("-") : u.Ended)
                        .arg(u.Attempts)
                        .arg(u.Attempts == 1 ? "" : "s");
            // The line break is added after Printable, so it is not part of the text that function
            // works on.
            out += Printable(line).toUtf8() + '\n';
        }
        // Only this form carries the totals; in the other two, a closing line of prose would be
        // read as data.
        out += UnitTotals(units).toUtf8() + '\n';
        return out;
    }
    // Reached only with a value that is none of the enumerators, since every case returns.
    return out;
}

int ListUnits(const QString& address, TUnitListing form)
{
    QString problem;
    std::unique_ptr<TUnitRecord> record = MakeUnitRecord(address, problem);
    QList<TRecordedUnit> units;
    // Listing makes no record: a SQLite file that is not there is a name mistyped.
    if (record && !address.contains(QLatin1String("://")) && !QFileInfo(address).isFile()) {
        // An address with "://" is not looked up as a file. For the others, resetting the record
        // here sends a missing file down the same error path as a record that could not be made.
        problem = QStringLiteral("%1: no such record").arg(address);
        record.reset();
    }
    // The null test has to come first, as it keeps Units from being called without a record.
    if (!record || !record->Units(units, problem)) {
        OutputStreams::Write(stderr, Printable(QStringLiteral("belvoran-flash: %1").arg(problem)).toUtf8() + '\n');
        return ExitStatus::InternalError;
    }
    OutputStreams::Write(stdout, UnitListing(units, form));
    return ExitStatus::Success;
}
