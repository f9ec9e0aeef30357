#include "flash/ProcessStart.h"

#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <io.h>

#include <windows.h>

void PrepareStandardStreams()
{
    // The output is UTF-8 and its line ends are the program's own: no text mode that
    // would make "\n" into "\r\n" behind the byte counts. (A closed standard stream
    // takes no number of the program's files on Windows, and a vanished reader ends
    // only that write.)
    for (std::FILE* stream : {stdout, stderr})
        _setmode(_fileno(stream), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    // The live rows move the cursor with the terminal's escape sequences.
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE console = ::GetStdHandle(which);
        DWORD mode = 0;
        if (::GetConsoleMode(console, &mode))
            ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}
