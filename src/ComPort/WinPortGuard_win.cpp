#include "ComPort/WinPortGuard.h"

#include "ComPort/WinPortNames.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstring>

#include <windows.h>

namespace {

constexpr DWORD RecordSize = 1024;

// "Local\Belvoran.port.COM5": one name for every way of naming the port (COM5, \\.\com5).
std::wstring GuardName(const QString& devicePath, const char* what)
{
    QString port = WinPortNames::Shown(devicePath).toUpper();
    port.replace(QLatin1Char('\\'), QLatin1Char('#'));
    return (QStringLiteral("Local\\Belvoran.%1.").arg(QLatin1String(what)) + port).toStdWString();
}

struct TGuard {
    HANDLE Mutex = nullptr;
    HANDLE Record = nullptr;
    ~TGuard()
    {
        if (Record)
            ::CloseHandle(Record);
        if (Mutex) {
            ::ReleaseMutex(Mutex);
            ::CloseHandle(Mutex);
        }
    }
};

// The owner's record: "PID\nprogram".
TPortHolder ReadHolder(const QString& devicePath)
{
    TPortHolder holder;
    holder.Program = QStringLiteral("another Belvoran program");
    const HANDLE record = ::OpenFileMappingW(FILE_MAP_READ, FALSE, GuardName(devicePath, "holder").c_str());
    if (!record)
        return holder;
    if (const void* view = ::MapViewOfFile(record, FILE_MAP_READ, 0, 0, RecordSize)) {
        const QByteArray text(static_cast<const char*>(view), int(qstrnlen(static_cast<const char*>(view), RecordSize)));
        ::UnmapViewOfFile(view);
        const QList<QByteArray> fields = text.split('\n');
        bool ok = false;
        const qint64 pid = fields.value(0).toLongLong(&ok);
        if (ok && pid > 0 && fields.size() >= 2 && !fields.at(1).isEmpty()) {
            holder.Pid = pid;
            holder.Program = QString::fromUtf8(fields.at(1));
        }
    }
    ::CloseHandle(record);
    return holder;
}

HANDLE WriteHolder(const QString& devicePath)
{
    const HANDLE record = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, RecordSize,
                                               GuardName(devicePath, "holder").c_str());
    if (!record)
        return nullptr;
    if (void* view = ::MapViewOfFile(record, FILE_MAP_WRITE, 0, 0, RecordSize)) {
        const QByteArray text = QByteArray::number(qint64(::GetCurrentProcessId())) + '\n' +
                                QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8().left(RecordSize - 32);
        std::memset(view, 0, RecordSize);
        std::memcpy(view, text.constData(), size_t(text.size()));
        ::UnmapViewOfFile(view);
    }
    return record;
}

} // namespace

std::shared_ptr<void> TakeWinPortGuard(const QString& devicePath, TPortHolder& holder)
{
    auto guard = std::make_shared<TGuard>();
    guard->Mutex = ::CreateMutexW(nullptr, FALSE, GuardName(devicePath, "port").c_str());
    if (!guard->Mutex)
        return guard; // no guard to be had (no namespace): the system's own rule holds
    switch (::WaitForSingleObject(guard->Mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: // its owner ended without closing the port: it is free
        break;
    default:
        ::CloseHandle(guard->Mutex);
        guard->Mutex = nullptr;
        holder = ReadHolder(devicePath);
        return nullptr;
    }
    guard->Record = WriteHolder(devicePath);
    return guard;
}

bool WinPortGuardHeld(const QString& devicePath, TPortHolder* holder)
{
    // Opened, not waited for: the object is there only while a program of ours has it
    // open, which an owner does for as long as it has the port (one that lost the race
    // for it closes it at once), and looking takes nothing from an opening meanwhile.
    const HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, GuardName(devicePath, "port").c_str());
    if (!mutex)
        return false;
    ::CloseHandle(mutex);
    if (holder)
        *holder = ReadHolder(devicePath);
    return true;
}
