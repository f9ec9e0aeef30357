/*
 * Asks the system for a stream's terminal size and whether it is a terminal.
 */
#include "flash/TerminalRows.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace TerminalRows {

QSize Size(std::FILE* stream)
{
    winsize size{};
    // The call can succeed with zeros, which count as no answer.
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return QSize(80, 24);
    return QSize(qMax(10, int(size.ws_col)), qMax(2, int(size.ws_row)));
}

bool IsLiveTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)); }

} // namespace TerminalRows
