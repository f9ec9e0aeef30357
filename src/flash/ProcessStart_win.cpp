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
    // A console's stream is unbuffered: each byte would be handed to the console alone,
    // which then cannot put the two bytes of "ü" together. Buffered, every write of ours
    // (flushed at once) reaches it whole. (Whether the console takes the live rows'
    // escape sequences, TerminalRows asks.)
    for (std::FILE* stream : {stdout, stderr}) {
        _setmode(_fileno(stream), _O_BINARY);
        std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
    }
    ::SetConsoleOutputCP(CP_UTF8);
}
