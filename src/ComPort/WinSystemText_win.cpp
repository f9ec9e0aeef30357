/*
 * Turns a Windows error code into display text through FormatMessageW, whose allocated buffer is
 * copied before it is freed.
 */
#include "ComPort/WinSystemText.h"

#include <windows.h>

QString WinSystemText(unsigned long code)
{
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A zero length means the lookup failed; trimming removes the line break that ends system
    // messages.
    QString result = n ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("error %1").arg(code);
    if (text)
        ::LocalFree(text);
    return result;
}
