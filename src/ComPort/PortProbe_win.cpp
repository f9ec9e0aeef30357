#include "ComPort/PortProbe.h"

#include <cerrno>
#include <cstring>

#include <windows.h>

QString SystemErrorText(int errorNumber) { return QString::fromLocal8Bit(std::strerror(errorNumber)); }

bool AccessRefused(const QString&) { return false; }

TPortProbe ProbePort(const QString& devicePath)
{
    // The dialog's test: open and close at once. The system lets one program have a
    // port; "access denied" is the answer while another one has it.
    const std::wstring name = devicePath.toStdWString();
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return {TProbeResult::Free, 0};
    }
    switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return {TProbeResult::Missing, ENOENT};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return {TProbeResult::Busy, EBUSY};
    default:
        return {TProbeResult::Failed, EIO};
    }
}

bool PortPresent(const QString& devicePath)
{
    const TProbeResult result = ProbePort(devicePath).Result;
    return result != TProbeResult::Missing && result != TProbeResult::Failed;
}
