#include "ComPort/WinSerialLine.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/SerialLock.h"
#include "ComPort/WinPortNames.h"
#include "ComPort/WinSystemText.h"

#include <QMetaObject>
#include <chrono>
#include <cstring>

#include <windows.h>
#include <mmsystem.h>

namespace {

// A write that the line does not take within this time is continued on the next turn;
// meanwhile the line is not looked at (its bytes are then stamped with that wider
// interval, never a narrower one).
constexpr DWORD WriteWaitMs = 200;

BYTE WinParity(TLineSettings::TParity parity)
{
    switch (parity) {
    case TLineSettings::TParity::None:
        return NOPARITY;
    case TLineSettings::TParity::Odd:
        return ODDPARITY;
    case TLineSettings::TParity::Even:
        return EVENPARITY;
    case TLineSettings::TParity::Mark:
        return MARKPARITY;
    case TLineSettings::TParity::Space:
        return SPACEPARITY;
    }
    return NOPARITY;
}

} // namespace

TWinSerialLine::TWinSerialLine(QString devicePath, QObject* parent)
    : TSerialLine(parent), DevicePath(std::move(devicePath)), Shown(WinPortNames::Shown(DevicePath))
{
}

TWinSerialLine::~TWinSerialLine() { Close(); }

void TWinSerialLine::Open(const TLineSettings& settings)
{
    Close();
    const std::string port = Shown.toStdString();
    if (DevicePath.isEmpty())
        throw EBadId();
    // Before the system is asked: under Wine the opening would succeed beside another
    // program of ours.
    Lock = TDeviceLock::Take(DevicePath);
    const std::wstring name = DevicePath.toStdWString();
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        Lock.Release();
        switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            throw EBadId(port);
        case ERROR_ACCESS_DENIED: // Windows: another program has the port
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            throw EAlreadyOpen(port, FindPortHolder(DevicePath).Text().toStdString(), false);
        default:
            throw EInOutError(int(error), QStringLiteral("%1: I/O error %2: %3")
                                              .arg(Shown)
                                              .arg(error)
                                              .arg(WinSystemText(error))
                                              .toStdString());
        }
    }
    // Wine opens a COM name whose Unix device is not there (a link to a device not yet
    // plugged in) as a handle to nothing: that port does not exist.
    if (::GetFileType(h) != FILE_TYPE_CHAR) {
        ::CloseHandle(h);
        Lock.Release();
        throw EBadId(port);
    }
    auto fail = [&](const char* step) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        Lock.Release();
        throw EInOutError(int(error), QStringLiteral("%1: I/O error %2: %3 (%4)")
                                          .arg(Shown)
                                          .arg(error)
                                          .arg(WinSystemText(error), QLatin1String(step))
                                          .toStdString());
    };
    ::SetupComm(h, ReceiveBufferSize, ReceiveBufferSize);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb))
        fail("GetCommState");
    SavedState = QByteArray(reinterpret_cast<const char*>(&dcb), sizeof dcb);
    dcb.BaudRate = DWORD(settings.Baud);
    dcb.ByteSize = BYTE(settings.DataBits);
    dcb.Parity = WinParity(settings.Parity);
    dcb.fParity = settings.Parity != TLineSettings::TParity::None;
    dcb.StopBits = settings.StopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = settings.FlowControl;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = settings.DTR ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = settings.FlowControl ? RTS_CONTROL_HANDSHAKE
                                           : (settings.RTS ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
    if (!::SetCommState(h, &dcb))
        fail("SetCommState");
    // A read returns at once with what is there, or waits up to LookEveryMs for a first
    // byte (the thread shortens that wait for a look the program asks for: SetReadWait).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = DWORD(LookEveryMs);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = WriteWaitMs;
    if (!::SetCommTimeouts(h, &timeouts))
        fail("SetCommTimeouts");
    // Ports without modem lines (and Wine's on a pseudo-terminal) refuse these: no
    // reason to fail.
    ::EscapeCommFunction(h, settings.DTR ? SETDTR : CLRDTR);
    if (!settings.FlowControl)
        ::EscapeCommFunction(h, settings.RTS ? SETRTS : CLRRTS);
    // What the device said before we listened belongs to no update of ours.
    ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    DWORD errors = 0;
    ::ClearCommError(h, &errors, nullptr);

    ReadWaitSet = DWORD(LookEveryMs);
    // A read's time-out is counted in the system's timer ticks (15.6 ms unless a program
    // asks for finer ones): looks every few milliseconds need 1-ms ticks while the port is
    // open.
    FinerTimer = ::timeBeginPeriod(1) == TIMERR_NOERROR;

    Input.Clear();
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Outgoing.clear();
        InFlight = 0;
        SystemQueued = 0;
        Stopping = false;
        DropRequested = false;
        FLost = false;
        HangUpSent = false;
    }
    ReadyPosted = false;
    ThreadEnded = false;
    Handle = h;
    Worker = std::thread([this] { Run(); });
}

void TWinSerialLine::Close()
{
    if (!Handle)
        return;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Stopping = true;
    }
    Changed.notify_all();
    if (Worker.joinable())
        Worker.join();
    HANDLE h = static_cast<HANDLE>(Handle);
    // Queued output is dropped, not sent.
    ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    if (SavedState.size() == int(sizeof(DCB))) {
        DCB dcb;
        std::memcpy(&dcb, SavedState.constData(), sizeof dcb);
        ::SetCommState(h, &dcb);
    }
    ::CloseHandle(h);
    Handle = nullptr;
    if (FinerTimer)
        ::timeEndPeriod(1);
    FinerTimer = false;
    Lock.Release();
    Input.Clear();
    std::lock_guard<std::mutex> lock(Mutex);
    Outgoing.clear();
    InFlight = 0;
    SystemQueued = 0;
}

bool TWinSerialLine::SetReadWait(unsigned long ms)
{
    if (ms == ReadWaitSet)
        return true;
    COMMTIMEOUTS timeouts{};
    if (!::GetCommTimeouts(static_cast<HANDLE>(Handle), &timeouts))
        return false;
    timeouts.ReadTotalTimeoutConstant = DWORD(ms);
    if (!::SetCommTimeouts(static_cast<HANDLE>(Handle), &timeouts))
        return false;
    ReadWaitSet = ms;
    return true;
}

bool TWinSerialLine::Look(char* buffer, qint64 bufferSize)
{
    HANDLE h = static_cast<HANDLE>(Handle);
    // First a look that does not wait: the system's input queue empty at this moment
    // means every byte that came before it has been read. (It also tells what the system
    // still has to send.)
    const qint64 lookNs = MonotonicNs();
    COMSTAT status{};
    DWORD errors = 0;
    // A port that went away (an adapter unplugged; under Wine, a pseudo-terminal whose
    // other side closed) may still read as quiet, but no longer tells its state.
    if (!::ClearCommError(h, &errors, &status))
        return false;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        SystemQueued = status.cbOutQue;
    }
    if (status.cbInQue == 0)
        Input.Looked(lookNs);
    const qint64 room = qBound<qint64>(0, ReceiveBufferSize - Input.Count(), bufferSize);
    if (room == 0) {
        // The program has not taken what came: the rest waits in the system (stamped
        // when it is read, after the last look that found nothing), and a device with
        // flow control stops.
        ::Sleep(DWORD(LookEveryMs));
        return true;
    }
    // Then a read that waits for a first byte until the next look is due: at most
    // LookEveryMs, and no later than a moment the program asked for.
    const qint64 waitNs = Input.NextLookInNs(lookNs, qint64(LookEveryMs) * 1'000'000);
    const unsigned long waitMs = (unsigned long)(waitNs / 1'000'000);
    if (status.cbInQue == 0 && waitMs == 0)
        return true; // the moment asked for is less than a tick away: look again at once
    if (!SetReadWait(qMax(1UL, waitMs)))
        return false;
    const qint64 readNs = MonotonicNs();
    DWORD got = 0;
    if (!::ReadFile(h, buffer, DWORD(room), &got, nullptr))
        return false;
    if (got == 0)
        return true;
    const qint64 gotNs = MonotonicNs();
    // What the system still has to send, asked after these bytes came and before the
    // program can take them: an answer is judged against the output queue of its own
    // moment, not of the look before (the device may have taken the block's last bytes
    // meanwhile, and answered).
    if (!::ClearCommError(h, &errors, &status))
        return false;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        SystemQueued = status.cbOutQue;
    }
    // They came after the last look that found nothing, at or before now.
    Input.Arrived(buffer, qint64(got), gotNs);
    // A read that did not fill its room took everything that had come before it began.
    if (qint64(got) < room)
        Input.Looked(readNs);
    if (!ReadyPosted.exchange(true))
        QMetaObject::invokeMethod(this, [this] {
            ReadyPosted = false;
            emit ReadyRead();
        }, Qt::QueuedConnection);
    return true;
}

void TWinSerialLine::Run()
{
    HANDLE h = static_cast<HANDLE>(Handle);
    // The thread runs for microseconds per look: raised above the program's other
    // threads, it is kept from looking less often on a busy machine. (Where the system
    // refuses, it runs as any thread of the program.)
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    char buffer[4096];
    bool lost = false;
    for (;;) {
        QByteArray chunk;
        bool drop = false;
        {
            std::unique_lock<std::mutex> lock(Mutex);
            if (Stopping || FLost)
                break;
            drop = DropRequested;
            if (!Outgoing.isEmpty()) {
                chunk = Outgoing.left(int(sizeof buffer));
                Outgoing.remove(0, chunk.size());
                InFlight = chunk.size();
            }
        }
        if (drop) {
            // What the system holds and what was read both go, between two reads.
            ::PurgeComm(h, PURGE_RXCLEAR);
            Input.Clear();
            {
                std::lock_guard<std::mutex> lock(Mutex);
                DropRequested = false;
            }
            Changed.notify_all();
        }
        if (!chunk.isEmpty()) {
            DWORD written = 0;
            const BOOL ok = ::WriteFile(h, chunk.constData(), DWORD(chunk.size()), &written, nullptr);
            const DWORD error = ok ? 0 : ::GetLastError();
            // The system's queue now holds what was written: it counts as not sent from
            // the moment the write's own count no longer does.
            COMSTAT status{};
            DWORD errors = 0;
            const bool statusOk = ::ClearCommError(h, &errors, &status);
            std::lock_guard<std::mutex> lock(Mutex);
            if (statusOk)
                SystemQueued = status.cbOutQue;
            InFlight = 0;
            if (written < DWORD(chunk.size()))
                Outgoing.prepend(chunk.mid(int(written))); // not taken yet: first on the next turn
            if (!ok && error != ERROR_TIMEOUT) {
                FLost = true;
                lost = true;
                break;
            }
        }
        if (!Look(buffer, qint64(sizeof buffer))) {
            std::lock_guard<std::mutex> lock(Mutex);
            FLost = true;
            lost = true;
            break;
        }
    }
    // A wait for a look or for bytes ends (it asks ThreadEnded): the thread looks no more.
    ThreadEnded = true;
    Input.Wake();
    Changed.notify_all();
    if (lost)
        QMetaObject::invokeMethod(this, [this] { Lost(); }, Qt::QueuedConnection);
}

TLineKind TWinSerialLine::Kind() const
{
    return qgetenv("BELVORAN_LINE_KIND").trimmed().toLower() == "physical" ? TLineKind::Physical
                                                                           : TLineKind::Unpaced;
}

void TWinSerialLine::Lost()
{
    if (!Handle || HangUpSent)
        return;
    HangUpSent = true;
    emit HungUp();
}

void TWinSerialLine::Write(const char* data, qint64 size)
{
    if (!Handle || size <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        if (FLost)
            return;
        Outgoing.append(data, int(size));
    }
    Changed.notify_all();
}

qint64 TWinSerialLine::BytesToWrite() const
{
    std::lock_guard<std::mutex> lock(Mutex);
    return Outgoing.size();
}

qint64 TWinSerialLine::BytesNotSent()
{
    std::lock_guard<std::mutex> lock(Mutex);
    return Outgoing.size() + qMax(InFlight, SystemQueued);
}

void TWinSerialLine::DropInput()
{
    if (!Handle)
        return;
    Input.Clear();
    std::unique_lock<std::mutex> lock(Mutex);
    if (FLost || Stopping)
        return;
    // The thread drops what the system holds and what it has read, between its reads.
    DropRequested = true;
    Changed.wait(lock, [this] { return !DropRequested || FLost || Stopping; });
}

void TWinSerialLine::LookNow()
{
    if (!Handle || ThreadEnded)
        return;
    // The thread looks, not this one: it begins a look within LookEveryMs (or after a
    // write the line is slow to take).
    Input.WaitForLook(MonotonicNs(), [this] { return bool(ThreadEnded); });
}

void TWinSerialLine::WaitForReadyRead(int ms)
{
    if (!Handle)
        return;
    if (ms <= 0) {
        LookNow();
        return;
    }
    Input.WaitForBytes(ms);
}
