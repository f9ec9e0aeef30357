#include "ComPort/WinSerialLine.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/SerialLock.h"
#include "ComPort/WinPortNames.h"
#include "ComPort/WinSystemText.h"

#include <QMetaObject>
#include <chrono>
#include <cstring>

#include <windows.h>

namespace {

// A read waits this long for the first byte when none is there, then the thread looks
// at what is to be sent: the longest a handed-over byte waits for the line.
constexpr DWORD ReadWaitMs = 2;
// A write that the line does not take within this time is continued on the next turn.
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
    // A read returns at once with what is there, or waits ReadWaitMs for a first byte.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = ReadWaitMs;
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

    {
        std::lock_guard<std::mutex> lock(Mutex);
        Outgoing.clear();
        Incoming.clear();
        InFlight = 0;
        SystemQueued = 0;
        Stopping = false;
        DropRequested = false;
        FLost = false;
        HangUpSent = false;
    }
    ReadyPosted = false;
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
    Lock.Release();
    std::lock_guard<std::mutex> lock(Mutex);
    Outgoing.clear();
    Incoming.clear();
    InFlight = 0;
    SystemQueued = 0;
}

void TWinSerialLine::Run()
{
    HANDLE h = static_cast<HANDLE>(Handle);
    char buffer[4096];
    for (;;) {
        QByteArray chunk;
        {
            std::unique_lock<std::mutex> lock(Mutex);
            if (Stopping || FLost)
                return;
            if (DropRequested) {
                ::PurgeComm(h, PURGE_RXCLEAR);
                Incoming.clear();
                DropRequested = false;
                Changed.notify_all();
            }
            if (!Outgoing.isEmpty()) {
                chunk = Outgoing.left(int(sizeof buffer));
                Outgoing.remove(0, chunk.size());
                InFlight = chunk.size();
            }
        }
        if (!chunk.isEmpty()) {
            DWORD written = 0;
            const BOOL ok = ::WriteFile(h, chunk.constData(), DWORD(chunk.size()), &written, nullptr);
            std::lock_guard<std::mutex> lock(Mutex);
            InFlight = 0;
            if (written < DWORD(chunk.size()))
                Outgoing.prepend(chunk.mid(int(written))); // not taken yet: first on the next turn
            if (!ok && ::GetLastError() != ERROR_TIMEOUT) {
                FLost = true;
                break;
            }
        }
        DWORD room = 0;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            room = DWORD(qBound<qint64>(0, ReceiveBufferSize - Incoming.size(), qint64(sizeof buffer)));
        }
        DWORD got = 0;
        if (room == 0) {
            // The program has not taken what came: the rest waits in the system, and a
            // device with flow control stops.
            ::Sleep(ReadWaitMs);
        } else if (!::ReadFile(h, buffer, room, &got, nullptr)) {
            std::lock_guard<std::mutex> lock(Mutex);
            FLost = true;
            break;
        }
        COMSTAT status{};
        DWORD errors = 0;
        const BOOL statusOk = ::ClearCommError(h, &errors, &status);
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (statusOk)
                SystemQueued = status.cbOutQue;
            if (got > 0) {
                Incoming.append(buffer, int(got));
                ++Arrivals;
                post = true;
            }
        }
        if (post) {
            Changed.notify_all();
            if (!ReadyPosted.exchange(true))
                QMetaObject::invokeMethod(this, [this] {
                    ReadyPosted = false;
                    emit ReadyRead();
                }, Qt::QueuedConnection);
        }
        // A port that went away (an adapter unplugged; under Wine, a pseudo-terminal whose
        // other side closed) may still read as quiet, but no longer tells its state.
        if (!statusOk) {
            std::lock_guard<std::mutex> lock(Mutex);
            FLost = true;
            break;
        }
    }
    Changed.notify_all();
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

bool TWinSerialLine::GetChar(char* c)
{
    std::lock_guard<std::mutex> lock(Mutex);
    if (Incoming.isEmpty())
        return false;
    if (c)
        *c = Incoming.at(0);
    Incoming.remove(0, 1);
    return true;
}

QByteArray TWinSerialLine::ReadAll()
{
    std::lock_guard<std::mutex> lock(Mutex);
    QByteArray all;
    all.swap(Incoming);
    return all;
}

qint64 TWinSerialLine::BytesAvailable()
{
    std::lock_guard<std::mutex> lock(Mutex);
    return Incoming.size();
}

void TWinSerialLine::DropInput()
{
    if (!Handle)
        return;
    std::unique_lock<std::mutex> lock(Mutex);
    Incoming.clear();
    if (FLost || Stopping)
        return;
    // The thread drops what the system holds and what its read in progress brings.
    DropRequested = true;
    Changed.wait(lock, [this] { return !DropRequested || FLost || Stopping; });
}

void TWinSerialLine::WaitForReadyRead(int ms)
{
    if (!Handle)
        return;
    // Until bytes come in, as a wait for the line does: not merely while some are there.
    std::unique_lock<std::mutex> lock(Mutex);
    const quint64 before = Arrivals;
    Changed.wait_for(lock, std::chrono::milliseconds(qMax(0, ms)),
                     [this, before] { return Arrivals != before || FLost || Stopping; });
}
