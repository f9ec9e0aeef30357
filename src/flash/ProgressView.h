#pragma once

// On a terminal: a live row per running device (its port, what the system knows of the
// device, block n of 490, percent, elapsed time, time left; during the handshake the time
// until it gives up), redrawn in place, and at the end its verdict. Rows fit the
// terminal's width: the time left goes first, then the device's identity, then the
// elapsed time, then the port's name is shortened; a verdict is never cut. When the rows
// take more lines than the terminal has, a device's verdict is printed as a permanent
// line when it ends, and only running devices keep a live row (the ones that do not fit
// share one line): TerminalRows' layout, as the station's. OK is green and a failure
// red, unless NO_COLOR is set. Why a port could not be opened goes to standard error,
// the row says only that it was not. The terminal's size is read again at every
// redraw, and a resize (SIGWINCH) redraws at once.

#include "flash/FlashView.h"
#include "flash/TerminalRows.h"
#include "UpdateEngine/LogLines.h"
#include "UpdateEngine/Protocol.h"

#include <QElapsedTimer>
#include <QSize>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class TProgressView : public TFlashView {
public:
    // connectLimitSeconds: when the handshake gives up (the countdown's start).
    TProgressView(std::FILE* stream, double connectLimitSeconds);

    void Started(const std::vector<TDeviceIdentity>& devices) override;
    TUpdateObserver& Observer(int index) override { return *Devices.at(static_cast<std::size_t>(index)); }
    void Finished(int index, const TDeviceResult& result) override;
    void Notice(const QString& line) override;

    // Columns × rows of the stream's terminal; tests give their own.
    void SetTerminalSize(std::function<QSize()> size) { TerminalSize = std::move(size); }
    // The terminal was resized: the live rows are drawn again at its new size.
    void Resized() { Redraw(); }

    // The row of a device, at most `width` characters unless its verdict alone is longer.
    // Pieces that do not fit are dropped: the last of `optional` (the time left), then the
    // identity (shown after the label), then the rest of `optional` from its end; then
    // the label is cut.
    static QString FitRow(QString label, const QString& middle, const QStringList& optional, const QString& verdict,
                          int width, const QString& identity = QString());

private:
    class TDeviceRow : public TUpdateObserver {
    public:
        TDeviceRow(TProgressView& view, TDeviceIdentity device) : View(view), Device(std::move(device)) {}
        void ContactMade() override { Phase = TLogLines::ContactLine(); }
        void TransferStarted() override;
        void BlockAcknowledged(int nextBlock, int blocksDone) override;

        QString Text(int width) const;     // the live row
        QString Permanent() const;         // the line printed once it ended
        int Percent() const { return Acknowledged * 100 / BelvoranProtocol::BlockCount; }

        TProgressView& View;
        TDeviceIdentity Device;
        QString Phase = TLogLines::ConnectingLine();
        QString Verdict;        // set once the update has ended
        int Sending = 0;        // the block on the line, 1 … 490; 0 before the first
        int Acknowledged = 0;   // blocks acknowledged so far
        qint64 TransferMs = -1; // when the start command went out
        qint64 EndMs = -1;      // when the verdict came
        bool Ok = false;        // its verdict is "Prüfsumme OK"
        bool Printed = false;   // its verdict is a permanent line above the live rows
    };

    void Redraw();
    void ClearLiveRows();
    qint64 Now() const { return Clock.elapsed(); }
    QSize Size() const;

    std::FILE* Stream;
    double ConnectLimitSeconds;
    std::function<QSize()> TerminalSize;
    QElapsedTimer Clock;
    QTimer Ticker; // elapsed and remaining times move on between events too
    std::vector<std::unique_ptr<TDeviceRow>> Devices;
    int PortWidth = 0;
    int IdentityWidth = 0; // of the longest identity; 0 when no device has more than its port
    TerminalRows::TLiveArea Area;
};
