/*
 * Fans one unit's report out: a single JSON line for standard output and the log, then the report
 * itself for the unit numbers.
 */
#include "flash/ReportSinks.h"

#include "flash/OutputStreams.h"
#include "flash/ReportLog.h"
#include "ComPort/NameBytes.h"
#include "ProductionRecord/UnitNumbers.h"

TReportSinks::TReportSinks(const TRunFacts& facts, bool json, TReportLog& log, TUnitNumbers* numbers)
    : Facts(facts), Json(json), Log(log), Numbers(numbers),
      Notice(std::make_shared<std::function<void(const QString&)>>([](const QString& line) {
          OutputStreams::Write(stderr, (Printable(line) + QLatin1Char('\n')).toUtf8());
      }))
{
    // Captures the shared pointer, not this: the callback stays valid once this object is gone,
    // and still follows a later SetNotice.
    if (Numbers)
        Numbers->SetNotice([notice = Notice](const QString& line) { (*notice)(line); });
}

// Replaces the function that the pointer leads to, not the pointer itself, so a const method can
// do it.
void TReportSinks::SetNotice(std::function<void(const QString&)> notice) const { *Notice = std::move(notice); }

void TReportSinks::operator()(const TDeviceReport& report) const
{
    const QByteArray line = JsonReport(Facts, report);
    if (Json)
        OutputStreams::Write(stdout, line);
    // The log first: a result that the record cannot take now is on the disk there.
    if (Log.IsOpen() && !Log.Append(line))
        (*Notice)(QStringLiteral("belvoran-flash: %1; the report of %2 is not in it").arg(Log.LastProblem(), report.Device.Port));
    if (Numbers)
        Numbers->Ended(report, Facts);
}
