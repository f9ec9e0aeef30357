#include "ProgressView.h"

#include "UpdateEngine/Protocol.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace P = BelvoranProtocol;

namespace {

// A long port name (/dev/serial/by-id/usb-…-if00-port0) would push the verdict off the
// line: keep its end, where such names differ.
constexpr int MaxPortWidth = 24;

QString Label(const QString& port)
{
    if (port.size() <= MaxPortWidth)
        return port;
    return QStringLiteral("…") + port.right(MaxPortWidth - 1);
}

QString Duration(qint64 ms)
{
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Lines longer than the terminal would wrap, and the cursor would no longer find them.
int TerminalWidth(std::FILE* stream)
{
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace

TProgressView::TProgressView(std::FILE* stream) : Stream(stream)
{
    Ticker.setInterval(250);
    QObject::connect(&Ticker, &QTimer::timeout, [this] { Redraw(); });
}

void TProgressView::Started(const QStringList& ports)
{
    Clock.start();
    for (const QString& port : ports) {
        Devices.push_back(std::make_unique<TDeviceLine>(*this, Label(port)));
        PortWidth = qMax(PortWidth, static_cast<int>(Devices.back()->Port.size()));
    }
    // Room for the lines; from here on each is redrawn where it stands.
    for (std::size_t i = 0; i < Devices.size(); ++i)
        std::fputc('\n', Stream);
    Redraw();
    Ticker.start();
}

void TProgressView::Finished(int index, const TDeviceResult& result)
{
    TDeviceLine& line = *Devices.at(static_cast<std::size_t>(index));
    // The line shows the blocks already: an interrupted update needs one word.
    const bool interrupted = result.Kind == TDeviceResult::TKind::Ended && result.Outcome == TUpdateOutcome::Cancelled;
    const QString without = interrupted ? QStringLiteral("interrupted") : EndWithoutVerdict(result);
    if (!without.isEmpty() || line.Verdict.isEmpty())
        line.Verdict = without.isEmpty() ? QString::fromLatin1(::OutcomeName(result.Outcome)) : without;
    line.EndMs = Now();
    Draw(static_cast<std::size_t>(index));
    bool all = true;
    for (const auto& device : Devices)
        all = all && device->EndMs >= 0;
    if (all)
        Ticker.stop();
}

void TProgressView::Redraw()
{
    for (std::size_t i = 0; i < Devices.size(); ++i)
        if (Devices[i]->EndMs < 0)
            Draw(i);
}

void TProgressView::Draw(std::size_t index)
{
    const int up = static_cast<int>(Devices.size() - index);
    QString text = Devices[index]->Text(PortWidth);
    const int width = TerminalWidth(Stream) - 1;
    if (text.size() > width)
        text.truncate(qMax(0, width));
    // Up to the device's line, clear it, write, and back down to below the last line.
    const QByteArray bytes = QStringLiteral("\x1b[%1A\r\x1b[2K%2\x1b[%1B\r").arg(up).arg(text).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), Stream);
    std::fflush(Stream);
}

void TProgressView::TDeviceLine::ContactMade() { Phase = TLogLines::ContactMadeLine(); }

void TProgressView::TDeviceLine::TransferStarted() { TransferMs = View.Now(); }

void TProgressView::TDeviceLine::BlockAcknowledged(int, int blocksDone) { Blocks = blocksDone; }

void TProgressView::TDeviceLine::BlockNotAcknowledged(int nextBlock)
{
    Verdict = TLogLines::BlockNotAcknowledgedLine(nextBlock);
}

void TProgressView::TDeviceLine::ChecksumMatched()
{
    Blocks = P::BlockCount; // the last block's answer is the checksum
    Verdict = TLogLines::ChecksumOkLine();
}

QString TProgressView::TDeviceLine::Text(int portWidth) const
{
    const qint64 now = EndMs >= 0 ? EndMs : View.Now();
    const QString port = Port.leftJustified(portWidth);
    if (TransferMs < 0)
        return QStringLiteral("%1  %2  %3").arg(port, Verdict.isEmpty() ? Phase : Verdict, Duration(now));
    const int percent = Blocks * 100 / P::BlockCount;
    QString text = QStringLiteral("%1  %2/%3 blocks %4%  %5 elapsed")
                       .arg(port)
                       .arg(Blocks, 3)
                       .arg(P::BlockCount)
                       .arg(percent, 3)
                       .arg(Duration(now));
    if (!Verdict.isEmpty())
        return text + QStringLiteral("  ") + Verdict;
    if (Blocks > 0) {
        const qint64 transferMs = now - TransferMs;
        text += QStringLiteral("  %1 left").arg(Duration(transferMs * (P::BlockCount - Blocks) / Blocks));
    }
    return text;
}
