#include "ComPort/PortProbe.h"

#include "ComPort/WinPortGuard.h"
#include "ComPort/WinPortNames.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include <windows.h>

namespace {

// "COM31" of "\\.\COM31"; empty for a path that is no device name of the system's.
std::wstring DosName(const QString& devicePath)
{
    QString name = devicePath;
    if (name.startsWith(QLatin1String("\\\\.\\")))
        name = name.mid(4);
    if (name.isEmpty() || name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('/')) ||
        name.contains(QLatin1Char(':')))
        return {};
    return name.toStdWString();
}

bool UnderWine()
{
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

} // namespace

QString SystemErrorText(int errorNumber) { return QString::fromLocal8Bit(std::strerror(errorNumber)); }

bool AccessRefused(const QString&) { return false; }

TPortProbe ProbePort(const QString& devicePath)
{
    // A program of ours has it (which under Wine would not keep this opening out).
    if (WinPortGuardHeld(devicePath))
        return {TProbeResult::Busy, EBUSY};
    // The dialog's test: open and close at once. The system lets one program have a
    // port; "access denied" is the answer while another one has it.
    const std::wstring name = devicePath.toStdWString();
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        // What opens is not always a port: Wine opens a COM name whose Unix device is not
        // there as a handle to nothing.
        const bool port = ::GetFileType(h) == FILE_TYPE_CHAR;
        ::CloseHandle(h);
        return port ? TPortProbe{TProbeResult::Free, 0} : TPortProbe{TProbeResult::Missing, ENODEV};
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
    const auto probed = [&devicePath] {
        const TProbeResult result = ProbePort(devicePath).Result;
        return result != TProbeResult::Missing && result != TProbeResult::Failed;
    };
    const std::wstring name = DosName(devicePath);
    if (name.empty())
        return probed();
    // The system's name of the port ("COM5" for "\Device\VCP0"): there while its device
    // is (a USB adapter's goes when it is unplugged), and asking opens nothing, so no
    // DTR is pulsed on a device that resets on it.
    wchar_t target[1024];
    if (::QueryDosDeviceW(name.c_str(), target, DWORD(std::size(target))) == 0 &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // Wine keeps a COM name that HKLM\Software\Wine\Ports maps whether or not its Unix
    // device is there: only an opening tells.
    return UnderWine() ? probed() : true;
}

QString PortDevice(const QString& devicePath) { return devicePath.toUpper(); }

QString ShownPortPath(const QString& devicePath) { return WinPortNames::Shown(devicePath); }
