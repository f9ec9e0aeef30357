#include "ComPort/LocalSerialLine.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/DeviceAccess.h"
#include "ComPort/DeviceLock.h"
#include "ComPort/PortProbe.h"
#include "ComPort/SerialLock.h"
#include "ComPort/TtyDriver.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>
#include <cerrno>
#include <new>
#include <sys/ioctl.h>
#include <unistd.h>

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
    // Joining the device's group helps only where that group may read and write it.
    if (errorNumber == EACCES || errorNumber == EPERM) {
        const QString advice = DeviceAccess(devicePath).Advice();
        if (!advice.isEmpty())
            text += QStringLiteral(" (") + advice + QLatin1Char(')');
    }
    throw EInOutError(errorNumber, text.toStdString());
}

[[noreturn]] void ThrowHeld(const QString& devicePath)
{
    throw EAlreadyOpen(FindPortHolder(devicePath), false);
}


QSerialPort::Parity QtParity(TLineSettings::TParity parity)
{
    switch (parity) {
    case TLineSettings::TParity::None:
        return QSerialPort::NoParity;
    case TLineSettings::TParity::Odd:
        return QSerialPort::OddParity;
    case TLineSettings::TParity::Even:
        return QSerialPort::EvenParity;
    case TLineSettings::TParity::Mark:
        return QSerialPort::MarkParity;
    case TLineSettings::TParity::Space:
        return QSerialPort::SpaceParity;
    }
    return QSerialPort::NoParity;
}

} // namespace

TLocalSerialLine::TLocalSerialLine(QString devicePath, QObject* parent)
    : TSerialLine(parent), DevicePath(std::move(devicePath)), Port(this),
      Reader(
          Input,
          [this] {
              // One notice on its way at a time; the next is posted only after this one
              // was handled, so that it comes behind whatever its handlers posted.
              // Bytes that come meanwhile are taken with those it tells of.
              if (!ReadyPosted.exchange(true))
                  QMetaObject::invokeMethod(this, [this] {
                      emit ReadyRead();
                      ReadyPosted = false;
                  }, Qt::QueuedConnection);
          },
          [this] { QMetaObject::invokeMethod(this, [this] { OnReaderHungUp(); }, Qt::QueuedConnection); })
{
    Port.setReadBufferSize(ReceiveBufferSize);
    connect(&Port, &QSerialPort::errorOccurred, this, &TLocalSerialLine::OnPortError);
}

TLocalSerialLine::~TLocalSerialLine() { Close(); }

void TLocalSerialLine::Open(const TLineSettings& settings)
{
    const QString& path = DevicePath;
    if (path.isEmpty())
        throw EBadId();
    // A device is named by its path. A bare name would be taken from /dev by Qt but from
    // the current folder by the lock and the probe: it names no device of ours.
    if (!path.contains(QLatin1Char('/')))
        throw EBadId();
    // A device this user may not open is refused as such before its lock file is
    // judged: a lock of another user's (a crashed program's, a live one's) is no matter
    // to a user who could not open the device anyway, and joining the device's group is
    // what helps.
    if (AccessRefused(path))
        ThrowSystemError(EACCES, path);
    Lock = TDeviceLock::Take(path);

    Port.setPortName(Lock.OpenPath());
    Port.setBaudRate(settings.Baud);
    Port.setDataBits(static_cast<QSerialPort::DataBits>(settings.DataBits));
    Port.setParity(QtParity(settings.Parity));
    Port.setStopBits(settings.StopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    Port.setFlowControl(settings.FlowControl ? QSerialPort::HardwareControl : QSerialPort::NoFlowControl);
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
    if (!LockPortDescriptor(static_cast<int>(Port.handle()))) {
        Port.close();
        Lock.Release();
        ThrowHeld(path);
    }
    // Pseudo-terminals and some adapters have no modem lines; that is no reason to fail.
    Port.setDataTerminalReady(settings.DTR);
    Port.setRequestToSend(settings.RTS);
    Port.clearError();
    // What the device said before we listened belongs to no update of ours.
    Port.clear(QSerialPort::AllDirections);
    // A USB adapter then hands over what it receives at once, not on its latency timer
    // (16 ms on an FTDI chip); a driver that does not offer it is no reason to fail.
    FLowLatencySet = AskLowLatency(static_cast<int>(Port.handle()));
    FKind = LocalLineKind(path);
    FHungUp = false;
    StopQtReading();
    Input.Clear();
    Reader.Start(static_cast<int>(Port.handle()));
}

void TLocalSerialLine::StopQtReading()
{
    // QSerialPort reads on its read notifier, a child of the port, which it switches on
    // when it opens and again only when it is read from or waited on (this line does
    // neither): switched off, Qt leaves every byte to the reader.
    for (QSocketNotifier* notifier : Port.findChildren<QSocketNotifier*>())
        if (notifier->type() == QSocketNotifier::Read)
            notifier->setEnabled(false);
}

void TLocalSerialLine::WaitForReadyRead(int ms)
{
    if (!Port.isOpen())
        return;
    if (ms <= 0) {
        Reader.LookNow();
        return;
    }
    Input.WaitForBytes(ms);
}

void TLocalSerialLine::OnReaderHungUp()
{
    if (FHungUp || FClosing || !Port.isOpen())
        return;
    FHungUp = true;
    emit HungUp();
}

void TLocalSerialLine::Close()
{
    Reader.Stop();
    Input.Clear();
    if (Port.isOpen()) {
        FClosing = true; // discarding on a hung-up line fails too: that is no new loss
        Port.clear(QSerialPort::AllDirections); // queued output is dropped, not sent
        if (FLowLatencySet)
            EndLowLatency(static_cast<int>(Port.handle()));
        FLowLatencySet = false;
        Port.close();
        Port.clearError();
        FClosing = false;
    }
    Lock.Release();
}

void TLocalSerialLine::Write(const char* data, qint64 size)
{
    if (!Port.isOpen() || size <= 0)
        return;
    qint64 written = 0;
    // Straight onto the line, in one write: QSerialPort would write its buffer only on a
    // later turn of the event loop, after switching its write notifier on and off again.
    // The descriptor does not block. What the line does not take now, and everything
    // behind bytes Qt still holds, goes to QSerialPort, which writes it when the line
    // takes more and reports the line's errors. (Not QSerialPort::flush(): on a full line
    // its write fails with EAGAIN, which Qt reports as a lost device.)
    if (Port.bytesToWrite() == 0) {
        const ssize_t n = ::write(static_cast<int>(Port.handle()), data, static_cast<size_t>(size));
        written = qMax<ssize_t>(n, 0);
    }
    if (written < size)
        Port.write(data + written, size - written);
}

qint64 TLocalSerialLine::BytesNotSent()
{
    if (!Port.isOpen())
        return 0;
    qint64 queued = Port.bytesToWrite();
    int inSystem = 0;
    if (::ioctl(static_cast<int>(Port.handle()), TIOCOUTQ, &inSystem) == 0 && inSystem > 0)
        queued += inSystem;
    return queued;
}

void TLocalSerialLine::DropInput()
{
    // What the system holds and what the reader has read both go, as one step with the
    // reader's reads.
    std::lock_guard<TInheritingMutex> lock(Input.ReadLock());
    Port.clear(QSerialPort::Input);
    Input.Clear();
}

void TLocalSerialLine::OnPortError(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError &&
        error != QSerialPort::WriteError)
        return;
    if (FHungUp || FClosing || !Port.isOpen())
        return;
    // After a hang-up Qt reports the same error on every turn of the loop: act on the
    // first one only.
    FHungUp = true;
    emit HungUp();
}
