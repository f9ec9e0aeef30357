#include "flash/ProgressView.h"

#include "ComPort/NameBytes.h"
#include "UpdateEngine/Protocol.h"

namespace P = BelvoranProtocol;

namespace {

// A label is cut to no fewer characters than this, keeping its end, where device names
// (/dev/serial/by-id/usb-…-if00-port0) differ.
constexpr int ShortestLabel = 8;

QString Duration(qint64 ms)
{
    const qint64 s = qMax<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

TProgressView::TProgressView(std::FILE* stream, double connectLimitSeconds)
    : Stream(stream), ConnectLimitSeconds(connectLimitSeconds), Area(stream, TerminalRows::ColourFor(stream))
{
    TerminalSize = [this] { return TerminalRows::Size(Stream); };
    Ticker.setInterval(250);
    QObject::connect(&Ticker, &QTimer::timeout, [this] { Redraw(); });
}

QSize TProgressView::Size() const
{
    const QSize size = TerminalSize();
    return {qMax(10, size.width()), qMax(2, size.height())};
}

QString TProgressView::FitRow(QString label, const QString& middle, const QStringList& optional, const QString& verdict,
                              int width, const QString& identity)
{
    QStringList extra = optional;
    QString who = identity;
    const auto compose = [&] {
        QStringList parts{label};
        if (!who.isEmpty())
            parts << who;
        if (!middle.isEmpty())
            parts << middle;
        parts << extra;
        if (!verdict.isEmpty())
            parts << verdict;
        return parts.join(QStringLiteral("  "));
    };
    QString row = compose();
    // The time left goes first, then the identity, then the other times.
    while (row.size() > width && (!extra.isEmpty() || !who.isEmpty())) {
        if (extra.size() > 1 || who.isEmpty())
            extra.removeLast();
        else
            who.clear();
        row = compose();
    }
    // An ended device's row is its verdict: the progress goes before the label is cut.
    if (row.size() > width && !verdict.isEmpty())
        row = label + QStringLiteral("  ") + verdict;
    if (row.size() > width) {
        label = TerminalRows::CutKeepingEnd(label.trimmed(), qMax(ShortestLabel, static_cast<int>(label.size() - (row.size() - width))));
        row = verdict.isEmpty() ? compose() : label + QStringLiteral("  ") + verdict;
    }
    if (row.size() > width && verdict.isEmpty())
        row.truncate(width);
    return row;
}

void TProgressView::Started(const std::vector<TDeviceIdentity>& devices)
{
    Clock.start();
    for (const TDeviceIdentity& device : devices) {
        Devices.push_back(std::make_unique<TDeviceRow>(*this, device));
        PortWidth = qMax(PortWidth, static_cast<int>(Printable(device.Port).size()));
        IdentityWidth = qMax(IdentityWidth, static_cast<int>(Printable(device.Details()).size()));
    }
    Redraw();
    Ticker.start();
}

void TProgressView::Finished(int index, const TDeviceResult& result)
{
    TDeviceRow& row = *Devices.at(static_cast<std::size_t>(index));
    if (OnStandardError(result)) {
        // Why the port was not opened goes to standard error, as in a log, for scripts
        // that keep standard output; the row keeps a short verdict. Standard error is
        // most often this same terminal: the live rows make way for the line, and are
        // drawn again below it.
        row.Verdict = result.Category();
        ClearLiveRows();
        WriteLine(stderr, StandardErrorLine(row.Device.Port, result));
    } else {
        row.Verdict = Printable(result.Verdict());
    }
    row.Ok = result.Ok();
    if (result.Ok())
        row.Acknowledged = P::BlockCount; // the last block's answer is the checksum
    row.EndMs = Now();
    Redraw();
    bool all = true;
    for (const auto& device : Devices)
        all = all && device->EndMs >= 0;
    if (all)
        Ticker.stop();
    // A failed device's row keeps to its verdict, which fits; what to do follows the
    // rows when the run is over (with several devices, in the summary).
    const QString step = result.NextStep();
    if (all && Devices.size() == 1 && !OnStandardError(result) && !step.isEmpty() && !result.Verdict().contains(step))
        Area.Leave({Printable(step)});
}

void TProgressView::ClearLiveRows() { Area.Clear(); }

void TProgressView::Notice(const QString& line)
{
    // Standard error is most often this terminal: the line goes above the live rows.
    ClearLiveRows();
    WriteLine(stderr, line);
    Redraw();
}

void TProgressView::Redraw()
{
    using TerminalRows::TLiveRow;
    const QSize size = Size();
    const int width = size.width() - 1; // a full line would leave the cursor at its end
    std::vector<TDeviceRow*> live;
    std::vector<TLiveRow> rows;
    for (const auto& device : Devices) {
        if (device->Printed)
            continue;
        live.push_back(device.get());
        const bool ended = device->EndMs >= 0;
        const TerminalRows::TColour colour = !ended ? TerminalRows::TColour::None
                                             : device->Ok ? TerminalRows::TColour::Good
                                                          : TerminalRows::TColour::Bad;
        // An ended device's verdict becomes a permanent line when not all rows fit.
        rows.push_back({device->Text(width), ended ? TLiveRow::TFold::Permanent : TLiveRow::TFold::Live, colour,
                        ended ? device->Permanent() : QString()});
    }
    const auto more = [&live](const std::vector<std::size_t>& hidden) {
        int lowest = 100;
        int highest = 0;
        for (std::size_t i : hidden) {
            lowest = qMin(lowest, live[i]->Percent());
            highest = qMax(highest, live[i]->Percent());
        }
        return QStringLiteral("+%1 more running, %2%–%3%").arg(hidden.size()).arg(lowest).arg(highest);
    };
    for (std::size_t i : Area.Draw(rows, {}, size, more))
        live[i]->Printed = true;
}

void TProgressView::TDeviceRow::TransferStarted()
{
    TransferMs = View.Now();
    Sending = 1;
}

void TProgressView::TDeviceRow::BlockAcknowledged(int nextBlock, int blocksDone)
{
    Acknowledged = blocksDone;
    Sending = nextBlock - P::FirstBlock + 1;
}

QString TProgressView::TDeviceRow::Text(int width) const
{
    const qint64 now = EndMs >= 0 ? EndMs : View.Now();
    const QString label = Printable(Device.Port).leftJustified(View.PortWidth);
    const QString identity = View.IdentityWidth > 0 ? Printable(Device.Details()).leftJustified(View.IdentityWidth) : QString();
    if (TransferMs < 0) {
        QStringList optional;
        if (EndMs < 0 && View.ConnectLimitSeconds > 0)
            optional << QStringLiteral("gives up in ") + Duration(qint64(View.ConnectLimitSeconds * 1000) - now);
        else
            optional << Duration(now);
        return FitRow(label, EndMs >= 0 ? QString() : Phase, optional, Verdict, width, identity);
    }
    const QString progress =
        QStringLiteral("block %1 of %2 %3%").arg(Sending, 3).arg(P::BlockCount).arg(Acknowledged * 100 / P::BlockCount, 3);
    QStringList optional{Duration(now) + QStringLiteral(" elapsed")};
    if (EndMs < 0 && Acknowledged > 0)
        optional << Duration((now - TransferMs) * (P::BlockCount - Acknowledged) / Acknowledged) + QStringLiteral(" left");
    return FitRow(label, progress, optional, Verdict, width, identity);
}

QString TProgressView::TDeviceRow::Permanent() const
{
    const QString details = Device.Details();
    const QString who = details.isEmpty() ? Device.Port : QStringLiteral("%1 (%2)").arg(Device.Port, details);
    return QStringLiteral("%1: %2  %3").arg(Printable(who), Verdict, Duration(EndMs));
}
