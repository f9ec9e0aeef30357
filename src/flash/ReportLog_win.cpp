#include "flash/ReportLog.h"

#include "ComPort/WinSystemText.h"

#include <windows.h>

// Opened for appending only (FILE_APPEND_DATA): the system puts each write at the end
// of the file in one step, as O_APPEND does, whoever else appends.

namespace {

HANDLE AsHandle(qintptr fd) { return reinterpret_cast<HANDLE>(fd); }

} // namespace

bool TReportLog::Open(const QString& path, QString& problem)
{
    Path = path;
    const std::wstring name = path.toStdWString();
    const HANDLE file = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        problem = QStringLiteral("cannot open the log %1: %2").arg(path, WinSystemText(::GetLastError()));
        Fd = -1;
        return false;
    }
    Fd = reinterpret_cast<qintptr>(file);
    return true;
}

bool TReportLog::Append(const QByteArray& line)
{
    if (Fd < 0)
        return false;
    LARGE_INTEGER end{};
    const bool endKnown = ::GetFileSizeEx(AsHandle(Fd), &end);
    DWORD written = 0;
    const BOOL ok = ::WriteFile(AsHandle(Fd), line.constData(), DWORD(line.size()), &written, nullptr);
    if (ok && written == DWORD(line.size()))
        return true;
    // Half a report would glue the next one to it: what was written of it goes again.
    // (The appending handle may not cut; a second one, opened for that alone, may.)
    if (written > 0 && endKnown) {
        const HANDLE cutter = ::CreateFileW(Path.toStdWString().c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (cutter != INVALID_HANDLE_VALUE) {
            if (::SetFilePointerEx(cutter, end, nullptr, FILE_BEGIN))
                ::SetEndOfFile(cutter);
            ::CloseHandle(cutter);
        }
    }
    FLastProblem = QStringLiteral("writing the log %1: %2")
                       .arg(Path, ok ? QStringLiteral("short write") : WinSystemText(::GetLastError()));
    if (FProblem.isEmpty())
        FProblem = FLastProblem;
    return false;
}

bool TReportLog::Close()
{
    if (Fd < 0)
        return FProblem.isEmpty();
    if (!::FlushFileBuffers(AsHandle(Fd)) && FProblem.isEmpty())
        FProblem = QStringLiteral("syncing the log %1: %2").arg(Path, WinSystemText(::GetLastError()));
    if (!::CloseHandle(AsHandle(Fd)) && FProblem.isEmpty())
        FProblem = QStringLiteral("closing the log %1: %2").arg(Path, WinSystemText(::GetLastError()));
    Fd = -1;
    return FProblem.isEmpty();
}
