#include "TApdComPort.h"

#include "ComPortErrors.h"
#include "DeviceLock.h"
#include "PortProbe.h"
#include "SerialLock.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <cerrno>
#include <new>
#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void ThrowSystemError(int errorNumber, const QString& devicePath)
{
    if (errorNumber == ENOMEM)
        throw std::bad_alloc();
    if (errorNumber <= 0)
        throw EAPDException("Apro exception");
    QString text = QStringLiteral("I/O error %1: %2 opening %3")
                       .arg(errorNumber)
                       .arg(SystemErrorText(errorNumber), devicePath);
    if (errorNumber == EACCES || errorNumber == EPERM)
        text += QStringLiteral(" (add the user to the dialout group)");
    throw EInOutError(errorNumber, text.toStdString());
}

[[noreturn]] void ThrowHeld(const QString& devicePath)
{
    throw EAlreadyOpen(FindPortHolder(devicePath).Text().toStdString());
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

} // namespace

TApdComPort::TApdComPort(QObject* parent)
    : QObject(parent), Port(this), Clock(std::make_shared<TSteadyTickClock>())
{
    Port.setReadBufferSize(ReceiveBufferSize);
    connect(&Port, &QSerialPort::errorOccurred, this, &TApdComPort::OnPortError);
    SetUpSending();
}

TApdComPort::~TApdComPort() { CloseDevice(); }

bool TApdComPort::Open() const { return Port.isOpen() && !FLost; }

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

void TApdComPort::OpenDevice()
{
    if (Port.isOpen()) // the device was lost and the port not yet closed
        CloseDevice();
    if (FComNumber == 0) {
        if (!FPromptForPort)
            throw ENoPortSelected();
        ChoosePort();
    }
    const QString path = Table.DevicePath(FComNumber);
    if (path.isEmpty())
        throw EBadId();
#ifdef Q_OS_UNIX
    // A device is named by its path. A bare name would be taken from /dev by Qt but from
    // the current folder by the lock and the probe: it names no device of ours.
    if (!path.contains(QLatin1Char('/')))
        throw EBadId();
#endif
    Lock = TDeviceLock::Take(path);

    Port.setPortName(Lock.OpenPath());
    Port.setBaudRate(FBaud);
    Port.setDataBits(QSerialPort::Data8);
    Port.setParity(QSerialPort::NoParity);
    Port.setStopBits(QSerialPort::OneStop);
    Port.setFlowControl(QSerialPort::NoFlowControl);
    if (!Port.open(QIODevice::ReadWrite)) {
        Lock.Release(); // before the holder is looked for: it is not us
        const QSerialPort::SerialPortError error = Port.error();
        const QString detail = Port.errorString();
        Port.clearError();
        // Qt folds "busy" and "no permission" into one error: ask the system why. (Only
        // now: an extra opening on the way to a good one would pulse DTR, and some
        // devices reset on that.)
        const TPortProbe probe = ProbePort(path);
        switch (probe.Result) {
        case TProbeResult::Missing:
            throw EBadId();
        case TProbeResult::Busy:
            ThrowHeld(path);
        case TProbeResult::NoPermission:
        case TProbeResult::Failed:
            ThrowSystemError(probe.Errno, path);
        case TProbeResult::Free:
            break;
        }
        switch (error) {
        case QSerialPort::DeviceNotFoundError:
            throw EBadId();
        case QSerialPort::PermissionError: // Qt's lock file: another program holds the port
        case QSerialPort::OpenError:
            ThrowHeld(path);
        default:
            throw EAPDException(QStringLiteral("Apro exception (%1)").arg(detail).toStdString());
        }
    }
#ifdef Q_OS_UNIX
    if (!LockPortDescriptor(static_cast<int>(Port.handle()))) {
        Port.close();
        Lock.Release();
        ThrowHeld(path);
    }
#endif
    // Pseudo-terminals and some adapters have no modem lines; that is no reason to fail.
    Port.setDataTerminalReady(FDTR);
    Port.setRequestToSend(FRTS);
    Port.clearError();
    // What the device said before we listened belongs to no update of ours.
    Port.clear(QSerialPort::AllDirections);
    FLost = false;
    FDeviceGone = false;
    emit Opened();
}

void TApdComPort::CloseDevice()
{
    if (Port.isOpen()) {
        StopRunningWait();
        FClosing = true; // discarding on a hung-up line fails too: that is no new loss
        Port.clear(QSerialPort::AllDirections); // queued output is dropped, not sent
        Port.close();
        Port.clearError();
        FClosing = false;
    }
    Lock.Release();
    FLost = false;
}

void TApdComPort::OnPortError(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError &&
        error != QSerialPort::WriteError)
        return;
    if (FLost || FClosing || !Port.isOpen())
        return;
    // After a hang-up Qt reports the same error on every turn of the loop: act on the
    // first one only, and close outside of QSerialPort's own notification.
    FLost = true;
    FDeviceGone = true;
    StopRunningWait();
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
    // Queued output is dropped with the port, not sent on its next opening. (The timer as
    // the context: the connection goes before the queue does.)
    connect(&Port, &QIODevice::aboutToClose, &SendTimer, [this] {
        SendTimer.stop();
        Outgoing.clear();
    });
}

void TApdComPort::Enqueue(const char* data, qint64 size)
{
    if (!EnsureOpen())
        return; // the device went away: nothing is sent, and the next wait fails at once
    if (Outgoing.size() + Port.bytesToWrite() + size > FOutSize)
        throw EOutputBufferTooSmall();
    Outgoing.append(data, size);
    // A wait sends the queue as it begins; without one it goes at the next turn of the loop.
    if (!SendTimer.isActive())
        SendTimer.start();
}

void TApdComPort::SendQueued()
{
    SendTimer.stop();
    if (!Port.isOpen())
        Outgoing.clear();
    if (Outgoing.isEmpty())
        return;
    qint64 written = 0;
#ifdef Q_OS_UNIX
    // Straight onto the line, in one write: QSerialPort would write its buffer only on a
    // later turn of the event loop, after switching its write notifier on and off again.
    // The descriptor does not block. What the line does not take now, and everything
    // behind bytes Qt still holds, goes to QSerialPort, which writes it when the line
    // takes more and reports the line's errors. (Not QSerialPort::flush(): on a full line
    // its write fails with EAGAIN, which Qt reports as a lost device.)
    if (Port.bytesToWrite() == 0) {
        const ssize_t n = ::write(static_cast<int>(Port.handle()), Outgoing.constData(),
                                  static_cast<size_t>(Outgoing.size()));
        written = qMax<ssize_t>(n, 0);
    }
#endif
    if (written < Outgoing.size())
        Port.write(Outgoing.constData() + written, Outgoing.size() - written);
    Outgoing.clear();
}

qint64 TApdComPort::BytesNotSent() const
{
    if (!Port.isOpen())
        return 0;
    qint64 queued = Outgoing.size() + Port.bytesToWrite();
#ifdef Q_OS_UNIX
    int inSystem = 0;
    if (::ioctl(static_cast<int>(Port.handle()), TIOCOUTQ, &inSystem) == 0 && inSystem > 0)
        queued += inSystem;
#endif
    return queued;
}

void TApdComPort::PutString(const QByteArray& text) { Enqueue(text.constData(), text.size()); }

void TApdComPort::PutChar(char c) { Enqueue(&c, 1); }

void TApdComPort::CancelWaits()
{
    FWaitsCancelled = true;
    StopRunningWait();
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
    const qint64 deadlineMs = (lastTick + 1) * TTickClock::TickMs;
    const auto timePassed = [&] { return Clock->Tick() > lastTick; };
    SendQueued(); // what the device answers to goes out now, not on a later turn
    if (!completes)
        return !timePassed();

    for (;;) {
        if (FWaitsCancelled || !Open())
            return false;
        char c;
        while (Port.getChar(&c)) {
            if (completes(c))
                return !timePassed();
            if (timePassed())
                return false;
        }
        if (timePassed())
            return false;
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
    return Port.readAll();
}

qint64 TApdComPort::BytesReceived() const { return Open() ? Port.bytesAvailable() : 0; }

bool TApdComPort::WaitForQuiet(qint64 quietMs, qint64 limitMs)
{
    if (FWaitsCancelled || !EnsureOpen())
        return false;
    SendQueued();
    const qint64 limit = Clock->Milliseconds() + limitMs;
    qint64 lastByteAt = Clock->Milliseconds();
    for (;;) {
        if (FWaitsCancelled || !Open())
            return false;
        if (Port.bytesAvailable() > 0) {
            Port.readAll();
            lastByteAt = Clock->Milliseconds();
        }
        const qint64 now = Clock->Milliseconds();
        if (now - lastByteAt >= quietMs)
            return true;
        if (now >= limit)
            return false;
        AwaitEvents(qMin(lastByteAt + quietMs, limit));
    }
}

void TApdComPort::FlushInBuffer()
{
    if (!Open())
        return;
    // What the system holds and what Qt has read ahead of us both go.
    Port.clear(QSerialPort::Input);
}

void TApdComPort::AwaitEvents(qint64 deadlineMs)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&Port, &QSerialPort::readyRead, &loop, &QEventLoop::quit);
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
    Port.waitForReadyRead(static_cast<int>(qMin<qint64>(ms, 1 << 30)));
}
