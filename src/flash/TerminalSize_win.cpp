#include "flash/TerminalRows.h"

#include <io.h>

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

} // namespace TerminalRows
