#pragma once

// The serial port through which the tool talks to the device: open, send, wait for a
// reply, close. The bytes go through a line (SerialLine.h): a serial device of this
// machine or a network serial server, chosen by the name the port is opened with.
// Received bytes are gathered by the event loop into the line's receive buffer whatever
// the window does (every wait of ours and every modal dialog runs the loop), and a wait
// takes them from there. The waits, their ticks and the hang-up rules are the same for
// every kind of line.

#include "ComPort/ArrivalClock.h"
#include "ComPort/DeviceLock.h"
#include "ComPort/PortTable.h"
#include "ComPort/TickClock.h"
#include "ComPort/LineSettings.h"
#include "ComPort/LineKind.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class QEventLoop;
class TSerialLine;

class TApdComPort : public QObject {
    Q_OBJECT
public:
    enum class TParity { pNone, pOdd, pEven, pMark, pSpace };
    enum class TSWFlowOptions { swfNone, swfReceive, swfTransmit, swfBoth };
    enum THWFlowOption { hwfUseDTR = 1, hwfUseRTS = 2, hwfRequireDSR = 4, hwfRequireCTS = 8 };
    enum class TTraceLogState { tlOff, tlOn };

    explicit TApdComPort(QObject* parent = nullptr);
    ~TApdComPort() override;

    // Which line the next opening opens: the device (a path) or network serial server (a
    // URL, rfc2217://HOST:PORT or socket://HOST:PORT) set here; while none is set, COMn of
    // the port table, asked for when ComNumber is 0.
    const QString& Device() const { return FDevice; }
    void SetDevice(const QString& pathOrUrl) { FDevice = pathOrUrl; }
    quint16 ComNumber() const { return FComNumber; }
    void SetComNumber(quint16 comNumber) { FComNumber = comNumber; }

    // Line settings; every kind of line applies them when it opens.
    const TLineSettings& LineSettings() const { return Settings; }
    qint32 Baud() const { return Settings.Baud; }
    void SetBaud(qint32 baud) { Settings.Baud = baud; }
    quint16 DataBits() const { return Settings.DataBits; }
    TParity Parity() const { return static_cast<TParity>(Settings.Parity); }
    quint16 StopBits() const { return Settings.StopBits; }
    int HWFlowOptions() const { return FHWFlowOptions; } // a set of THWFlowOption; empty
    TSWFlowOptions SWFlowOptions() const { return FSWFlowOptions; }
    bool DTR() const { return Settings.DTR; }
    bool RTS() const { return Settings.RTS; }
    quint16 InSize() const { return FInSize; }
    quint16 OutSize() const { return FOutSize; }
    bool PromptForPort() const { return FPromptForPort; }
    void SetPromptForPort(bool prompt) { FPromptForPort = prompt; }
    // A send or a wait on a closed port opens it first, except after the device went away.
    bool AutoOpen() const { return FAutoOpen; }
    void SetAutoOpen(bool autoOpen) { FAutoOpen = autoOpen; }
    TTraceLogState Tracing() const { return TTraceLogState::tlOff; }
    TTraceLogState Logging() const { return TTraceLogState::tlOff; }

    // Setting the value the port already has does nothing at all. Opening asks for the
    // port while neither Device nor ComNumber is set, and raises on any failure with the
    // port closed.
    bool Open() const;
    void SetOpen(bool open);

    // Queue bytes for sending and return at once. After the device went away they are
    // dropped (the wait that follows fails at once) until the program opens the port.
    void PutString(const QByteArray& text);
    void PutChar(char c);
    // Hands what was queued to the line now, not at the next wait or turn of the loop.
    void SendQueued();
    // Bytes sent that have not yet left for the device: still queued here, in Qt's buffer
    // or in the system's output queue (TIOCOUTQ). A device cannot have answered them yet.
    qint64 BytesNotSent() const;

    // Takes received bytes one at a time until the bytes taken end in text (true) or the
    // time of `ticks` ticks of 55 ms has passed (false). With yield the window processes
    // its events meanwhile; with ignoreCase a-z count as A-Z. False at once after the
    // device went away, until the program opens the port again.
    bool WaitForString(const QByteArray& text, qint32 ticks, bool yield, bool ignoreCase);

    // Takes the next received byte, waiting as WaitForString does: 0..255, or -1 when the
    // time of `ticks` ticks passed first.
    int WaitForChar(qint32 ticks, bool yield);

    // Takes received bytes one at a time, handing each to `completes`, until it says the
    // wait is done (true if in time) or the time of `ticks` ticks has passed (false),
    // waiting as WaitForString does. No `completes`: done at once, before any byte is taken.
    bool TakeBytes(qint32 ticks, bool yield, const std::function<bool(char)>& completes);
    // The same for `ms` milliseconds of the port's clock, not counted in ticks.
    bool TakeBytesForMs(qint64 ms, bool yield, const std::function<bool(char)>& completes);

    // Takes received bytes with when they arrived (ArrivalClock.h), handing each to
    // `completes` until it says the wait is done (true), or until the line has been
    // watched up to `untilNs` (of MonotonicNs) and every byte that arrived before that
    // moment was handed over (false): a late look at the line neither loses a byte that
    // came in time nor makes one look early. Waits as WaitForString does.
    bool TakeStamped(qint64 untilNs, bool yield, const std::function<bool(const TStampedByte&)>& completes);
    // The moment (of MonotonicNs) at which a wait of `ticks` ticks begun now would end.
    qint64 TicksEndNs(qint32 ticks) const;
    // Looks at the line now, so that every byte that came before this call can be taken.
    void LookNow();
    // Has the line looked at as soon after `ns` (of MonotonicNs) as can be: the moment
    // that places an answer.
    void LookAt(qint64 ns);

    // Takes every byte received so far, without waiting; or counts them.
    QByteArray TakeReceived();
    qint64 BytesReceived() const;
    // Whether a byte is waiting: what the system holds is fetched first, so that a byte
    // that came while this program was not looking is seen now.
    bool InputPending();

    // Drops what arrives until no byte has come for `quietMs` ms of the port's clock: true
    // then, false when the line did not go quiet within `limitMs` (or the wait was
    // cancelled, or the device went away).
    bool WaitForQuiet(qint64 quietMs, qint64 limitMs);

    // Drops every byte received and not yet taken.
    void FlushInBuffer();

    // Ends a running wait at once and makes every later wait fail at once, for a window
    // that is closing while an update runs.
    void CancelWaits();
    bool WaitsCancelled() const { return FWaitsCancelled; }
    // Lets waits run again after CancelWaits, for the next update on the same open port
    // (a window whose update the user stopped, not one that is closing).
    void ResumeWaits() { FWaitsCancelled = false; }

    // The device went away (unplugged, line hung up) since the program last opened the
    // port: what failed since then failed for that reason.
    bool DeviceGone() const { return FDeviceGone; }

    // The time of the clock that the waits count their ticks on, in milliseconds.
    qint64 ClockMs() const { return Clock->Milliseconds(); }

    // Which device each COMn is; the system's table unless replaced. (Not used while a
    // Device is set.)
    void SetPortTable(const TPortTable& table) { Table = table; }
    void SetTickClock(std::shared_ptr<TTickClock> clock) { Clock = std::move(clock); }

    // Asks the user for a port when an opening finds ComNumber at 0 (and PromptForPort is
    // on): returns the chosen number, 0 for an empty list, or -1 when the user chose none.
    // Without a chooser such an opening fails as if the user had cancelled.
    using TPortChooser = std::function<int(const TPortTable&)>;
    void SetPortChooser(TPortChooser chooser) { Chooser = std::move(chooser); }

    // Why the line went away, naming the device or URL ("rfc2217://station1:4001: the
    // connection to the serial server was dropped (...)"); empty until it does, and again
    // after an opening.
    const QString& LossText() const { return FLossText; }

    // What the open line's timing can show of the device (SerialLine.h); Unpaced while
    // no line is open.
    TLineKind LineKind() const;

signals:
    void Opened();
    void DeviceLost(); // the device went away while the port was open; the port is closed

private:
    void OpenDevice();
    void CloseDevice();
    void ChoosePort();
    // The device path or URL that the next opening opens.
    QString Target();
    // False, with nothing opened, when the device went away since the program last opened it.
    bool EnsureOpen();
    void SetUpSending();
    void Enqueue(const char* data, qint64 size);
    void OnLineHungUp();
    void OnDeviceLost();
    void StopRunningWait();
    // Runs the event loop until bytes arrive, the deadline (in clock ms) or a stop.
    void AwaitEvents(qint64 deadlineMs);
    void BlockForBytes(qint64 deadlineMs);
    // TakeBytes until the clock reaches deadlineMs; `timePassed` says when a match is late.
    bool TakeUntil(qint64 deadlineMs, const std::function<bool()>& timePassed, bool yield,
                   const std::function<bool(char)>& completes);

    QString FDevice;
    quint16 FComNumber = 0;
    TLineSettings Settings; // 9600 8N1, no flow control, DTR and RTS on
    int FHWFlowOptions = 0;
    TSWFlowOptions FSWFlowOptions = TSWFlowOptions::swfNone;
    quint16 FInSize = 4096;
    quint16 FOutSize = 4096;
    bool FPromptForPort = true;
    bool FAutoOpen = true;

    std::unique_ptr<TSerialLine> Line; // from the first opening on
    TPortTable Table = TPortTable::SystemPorts();
    std::shared_ptr<TTickClock> Clock;
    TPortChooser Chooser;
    QByteArray Outgoing; // queued by PutString/PutChar, not yet handed to the line
    QTimer SendTimer;    // sends Outgoing at the next turn of the loop if no wait does
    QEventLoop* RunningLoop = nullptr;
    bool FLost = false; // the device is gone; the port is closed on the next turn of the loop
    // The device went away since the program last set Open: automatic opening stays off.
    bool FDeviceGone = false;
    QString FLossText;
    bool FWaitsCancelled = false;
    qint64 WantedLookNs = 0; // of a line that the waits look at: the next look asked for
    static constexpr qint64 UnwatchedLookEveryMs = 4; // and how often they look at it
};
