#include "flash/TerminalRows.h"

#include <io.h>
#include <iterator>
#include <mutex>

#include <windows.h>

namespace TerminalRows {

QSize Size(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info))
        return QSize(80, 24);
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || rows <= 0)
        return QSize(80, 24);
    return QSize(qMax(10, columns), qMax(2, rows));
}

namespace {

// Whether the console behind `console` carries out escape sequences. Its mode is no
// proof (Wine 8 takes ENABLE_VIRTUAL_TERMINAL_PROCESSING and prints "[31m"): a sequence
// that moves nothing is written, and where the cursor moved it was printed as text,
// which is then blanked out again.
bool CarriesOutSequences(HANDLE console)
{
    DWORD mode = 0;
    if (!::GetConsoleMode(console, &mode))
        return false; // a pipe, a file: not a console
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
        !::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false; // a console before Windows 10
    CONSOLE_SCREEN_BUFFER_INFO before{};
    CONSOLE_SCREEN_BUFFER_INFO after{};
    DWORD written = 0;
    static const wchar_t probe[] = L"\x1b[0m";
    if (!::GetConsoleScreenBufferInfo(console, &before) ||
        !::WriteConsoleW(console, probe, DWORD(std::size(probe) - 1), &written, nullptr) ||
        !::GetConsoleScreenBufferInfo(console, &after))
        return false;
    if (after.dwCursorPosition.X == before.dwCursorPosition.X && after.dwCursorPosition.Y == before.dwCursorPosition.Y)
        return true;
    ::SetConsoleCursorPosition(console, before.dwCursorPosition);
    static const wchar_t blank[] = L"        ";
    const DWORD shown = DWORD(qBound(0, int(after.dwCursorPosition.X - before.dwCursorPosition.X), int(std::size(blank) - 1)));
    ::WriteConsoleW(console, blank, shown, &written, nullptr);
    ::SetConsoleCursorPosition(console, before.dwCursorPosition);
    ::SetConsoleMode(console, mode);
    return false;
}

} // namespace

bool IsLiveTerminal(std::FILE* stream)
{
    // Asked once for each stream: both may be the one console.
    static std::mutex asked;
    static int answers[3] = {-1, -1, -1};
    const int fd = _fileno(stream);
    if (fd < 0 || fd > 2)
        return false;
    std::lock_guard<std::mutex> lock(asked);
    if (answers[fd] < 0)
        answers[fd] = CarriesOutSequences(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) ? 1 : 0;
    return answers[fd] == 1;
}

} // namespace TerminalRows
