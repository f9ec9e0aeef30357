#include "ComPort/TApdComPort.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/DeviceLock.h"
#include "ComPort/PortProbe.h"
#include "ComPort/SerialLock.h"
#include "ComPort/LineAddress.h"
#include "ComPort/LocalLine.h"
#include "ComPort/NetworkLine.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::unique_ptr<TSerialLine> MakeLine(const QString& target, const std::shared_ptr<TTickClock>& clock)
{
    TLineAddress address = ParseLineAddress(target);
    if (address.Kind == TLineAddress::TKind::Local)
        return MakeLocalSerialLine(target);
    auto line = std::make_unique<TNetworkLine>(std::move(address));
    line->SetClock(clock); // its opening waits on the port's clock, as every wait of the port
    return line;
}

} // namespace

TApdComPort::TApdComPort(QObject* parent) : QObject(parent), Clock(std::make_shared<TSteadyTickClock>())
{
    SetUpSending();
}

TApdComPort::~TApdComPort() { CloseDevice(); }

bool TApdComPort::Open() const { return Line && Line->IsOpen() && !FLost; }

TLineKind TApdComPort::LineKind() const { return Open() ? Line->Kind() : TLineKind::Unpaced; }

void TApdComPort::SetOpen(bool open)
{
    if (open == Open())
        return;
    if (open)
        OpenDevice();
    else
        CloseDevice();
}

void TApdComPort::ChoosePort()
{
    const int chosen = Chooser ? Chooser(Table) : -1;
    if (chosen < 0)
        throw ENoPortSelected();
    if (chosen == 0)
        throw ENoPortSelected("No serial port was found: there is no port to choose");
    FComNumber = static_cast<quint16>(chosen);
}

QString TApdComPort::Target()
{
    if (!FDevice.isEmpty())
        return FDevice;
    if (FComNumber == 0) {
        if (!FPromptForPort)
            throw ENoPortSelected();
        ChoosePort();
    }
    return Table.DevicePath(FComNumber);
}

void TApdComPort::OpenDevice()
{
    if (Line && Line->IsOpen()) // the device was lost and the port not yet closed
        CloseDevice();
    const QString target = Target();
    if (target.isEmpty())
        throw EBadId();
    // A fresh line for every opening: the next one may be of another kind.
    Line.reset();
    FLost = false;
    auto line = MakeLine(target, Clock);
    line->setParent(this); // found among the port's children (it is still deleted as a member)
    connect(line.get(), &TSerialLine::HungUp, this, &TApdComPort::OnLineHungUp);
    Line = std::move(line);
    Line->Open(Settings);
    FDeviceGone = false;
    FLossText.clear();
    emit Opened();
}

void TApdComPort::CloseDevice()
{
    StopRunningWait();
    // Queued output is dropped with the port, not sent on its next opening.
    SendTimer.stop();
    Outgoing.clear();
    if (Line)
        Line->Close();
    FLost = false;
}

void TApdComPort::OnLineHungUp()
{
    if (FLost || !Line || !Line->IsOpen())
        return;
    FLost = true;
    FDeviceGone = true;
    FLossText = Line->LossText();
    StopRunningWait();
    // Closed outside of the line's own notification.
    QMetaObject::invokeMethod(this, &TApdComPort::OnDeviceLost, Qt::QueuedConnection);
}

void TApdComPort::OnDeviceLost()
{
    if (!FLost)
        return;
    CloseDevice();
    emit DeviceLost();
}

bool TApdComPort::EnsureOpen()
{
    if (Open())
        return true;
    // What stands at the path now need not be the device the update began with: only
    // the program's own opening (the next update's) may open the port again.
    if (FDeviceGone)
        return false;
    if (!FAutoOpen)
        throw EAPDException("Apro exception (the port is not open)");
    OpenDevice();
    return true;
}

void TApdComPort::SetUpSending()
{
    SendTimer.setSingleShot(true);
    SendTimer.setInterval(0);
    connect(&SendTimer, &QTimer::timeout, this, &TApdComPort::SendQueued);
}

void TApdComPort::Enqueue(const char* data, qint64 size)
{
    if (!EnsureOpen())
        return; // the device went away: nothing is sent, and the next wait fails at once
    if (Outgoing.size() + Line->BytesToWrite() + size > FOutSize)
        throw EOutputBufferTooSmall();
    Outgoing.append(data, size);
    // A wait sends the queue as it begins; without one it goes at the next turn of the loop.
    if (!SendTimer.isActive())
        SendTimer.start();
}

void TApdComPort::SendQueued()
{
    SendTimer.stop();
    if (Outgoing.isEmpty())
        return;
    if (Open())
        Line->Write(Outgoing.constData(), Outgoing.size());
    Outgoing.clear();
}

qint64 TApdComPort::BytesNotSent() const
{
    if (!Line || !Line->IsOpen())
        return 0;
    return Outgoing.size() + Line->BytesNotSent();
}

void TApdComPort::PutString(const QByteArray& text) { Enqueue(text.constData(), text.size()); }

void TApdComPort::PutChar(char c) { Enqueue(&c, 1); }

void TApdComPort::CancelWaits()
{
    FWaitsCancelled = true;
    StopRunningWait();
    if (Line)
        Line->CancelOpening();
}

void TApdComPort::StopRunningWait()
{
    if (RunningLoop)
        RunningLoop->quit();
}

bool TApdComPort::WaitForString(const QByteArray& text, qint32 ticks, bool yield, bool ignoreCase)
{
    QByteArray wanted = text;
    if (ignoreCase)
        for (char& c : wanted)
            c = UpperAscii(c);
    const qsizetype length = wanted.size();
    if (length == 0)
        return TakeBytes(ticks, yield, nullptr);

    // The last `length` bytes taken, as a ring: position `taken % length` is the oldest.
    QByteArray window(length, '\0');
    qint64 taken = 0;
    return TakeBytes(ticks, yield, [&](char c) {
        window[taken % length] = ignoreCase ? UpperAscii(c) : c;
        ++taken;
        if (taken < length)
            return false;
        for (qsizetype i = 0; i < length; ++i)
            if (window[(taken + i) % length] != wanted[i])
                return false;
        return true;
    });
}

int TApdComPort::WaitForChar(qint32 ticks, bool yield)
{
    int taken = -1;
    const bool inTime = TakeBytes(ticks, yield, [&](char c) {
        taken = static_cast<unsigned char>(c);
        return true;
    });
    return inTime ? taken : -1;
}

bool TApdComPort::TakeBytes(qint32 ticks, bool yield, const std::function<bool(char)>& completes)
{
    if (FWaitsCancelled || !EnsureOpen())
        return false;
    const qint64 lastTick = Clock->Tick() + ticks; // the wait fails once this tick is over
    return TakeUntil((lastTick + 1) * TTickClock::TickMs, [&] { return Clock->Tick() > lastTick; }, yield,
                     completes);
}

bool TApdComPort::TakeBytesForMs(qint64 ms, bool yield, const std::function<bool(char)>& completes)
{
    if (FWaitsCancelled || !EnsureOpen())
        return false;
    const qint64 deadlineMs = Clock->Milliseconds() + ms;
    return TakeUntil(deadlineMs, [&] { return Clock->Milliseconds() >= deadlineMs; }, yield, completes);
}

bool TApdComPort::TakeUntil(qint64 deadlineMs, const std::function<bool()>& timePassed, bool yield,
                            const std::function<bool(char)>& completes)
{
    SendQueued(); // what the device answers to goes out now, not on a later turn
    if (!completes)
        return !timePassed();

    for (;;) {
        if (FWaitsCancelled || !Open())
            return false;
        char c;
        while (Line->GetChar(&c)) {
            if (completes(c))
                return !timePassed();
            if (timePassed())
                return false;
        }
        if (timePassed()) {
            // What came before the end is the wait's, though the line's reader may not
            // have handed it over yet.
            Line->LookNow();
            while (Line->GetChar(&c))
                if (completes(c))
                    break;
            return false;
        }
        if (yield)
            AwaitEvents(deadlineMs);
        else
            BlockForBytes(deadlineMs);
    }
}

qint64 TApdComPort::TicksEndNs(qint32 ticks) const
{
    const qint64 lastTick = Clock->Tick() + ticks; // as TakeBytes counts them
    return MonotonicNs() + Clock->RealMsUntil((lastTick + 1) * TTickClock::TickMs) * 1'000'000;
}

void TApdComPort::LookNow()
{
    if (!Open())
        return;
    Line->LookNow();
    Line->LookedNs(); // a line that its reader does not watch is looked at here
}

void TApdComPort::LookAt(qint64 ns)
{
    if (!Open())
        return;
    Line->LookAt(ns);
    if (!Line->Watched())
        WantedLookNs = ns;
}

bool TApdComPort::TakeStamped(qint64 untilNs, bool yield, const std::function<bool(const TStampedByte&)>& completes)
{
    if (FWaitsCancelled || !EnsureOpen())
        return false;
    SendQueued();
    if (Line->Watched())
        Line->LookAt(untilNs);
    for (;;) {
        if (FWaitsCancelled || !Open())
            return false;
        TStampedByte byte;
        while (Line->GetStamped(&byte)) {
            if (completes(byte))
                return true;
            if (byte.AfterNs >= untilNs)
                return false; // it came after the wait's end, and so did every later one
        }
        if (Line->LookedNs() >= untilNs && Line->BytesAvailable() == 0)
            return false;
        // Until the wait's end, or the reader's next look after it; a line without a
        // reader of its own is looked at from here, at the moment asked for too.
        const qint64 nowNs = MonotonicNs();
        const qint64 wakeNs = WantedLookNs > nowNs && WantedLookNs < untilNs ? WantedLookNs : untilNs;
        qint64 waitMs = qMax<qint64>(1, (wakeNs - nowNs + 999'999) / 1'000'000);
        if (!Line->Watched())
            waitMs = qMin(waitMs, UnwatchedLookEveryMs);
        const qint64 deadlineMs = Clock->Milliseconds() + qMin<qint64>(waitMs, 1 << 30);
        if (yield)
            AwaitEvents(deadlineMs);
        else
            BlockForBytes(deadlineMs);
    }
}

QByteArray TApdComPort::TakeReceived()
{
    if (!Open())
        return {};
    return Line->ReadAll();
}

qint64 TApdComPort::BytesReceived() const { return Open() ? Line->BytesAvailable() : 0; }

bool TApdComPort::InputPending()
{
    if (!Open())
        return false;
    if (Line->BytesAvailable() == 0)
        Line->WaitForReadyRead(0);
    return Open() && Line->BytesAvailable() > 0;
}

bool TApdComPort::WaitForQuiet(qint64 quietMs, qint64 limitMs)
{
    if (FWaitsCancelled || !EnsureOpen())
        return false;
    SendQueued();
    // Judged by when the bytes arrived: quiet once the line has been watched for quietMs
    // past the latest moment a byte can have come.
    const qint64 limit = Clock->Milliseconds() + limitMs;
    const qint64 quietNs = Clock->RealMsUntil(Clock->Milliseconds() + quietMs) * 1'000'000;
    qint64 lastByteNs = MonotonicNs();
    Line->LookAt(lastByteNs + quietNs);
    for (;;) {
        if (FWaitsCancelled || !Open())
            return false;
        TStampedByte byte;
        const qint64 before = lastByteNs;
        while (Line->GetStamped(&byte))
            lastByteNs = qMax(lastByteNs, byte.AtNs);
        if (lastByteNs != before)
            Line->LookAt(lastByteNs + quietNs);
        if (Line->LookedNs() >= lastByteNs + quietNs && Line->BytesAvailable() == 0)
            return true;
        const qint64 now = Clock->Milliseconds();
        if (now >= limit)
            return false;
        const qint64 untilQuietMs = qMax<qint64>(1, (lastByteNs + quietNs - MonotonicNs() + 999'999) / 1'000'000);
        AwaitEvents(qMin(now + untilQuietMs, limit));
    }
}

void TApdComPort::FlushInBuffer()
{
    if (!Open())
        return;
    Line->DropInput();
}

void TApdComPort::AwaitEvents(qint64 deadlineMs)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(Line.get(), &TSerialLine::ReadyRead, &loop, &QEventLoop::quit);
    deadline.start(static_cast<int>(qMin<qint64>(Clock->RealMsUntil(deadlineMs), 1 << 30)));

    QEventLoop* outer = RunningLoop;
    RunningLoop = &loop;
    const int result = loop.exec();
    RunningLoop = outer;
    // -1: the application is quitting, and every later loop would return at once.
    if (result != 0)
        CancelWaits();
}

void TApdComPort::BlockForBytes(qint64 deadlineMs)
{
    const qint64 ms = Clock->RealMsUntil(deadlineMs);
    Line->WaitForReadyRead(static_cast<int>(qMin<qint64>(ms, 1 << 30)));
}
