#include "Hexfiletorom/FileInPieces.h"
#include "Hexfiletorom/Hexfiletorom.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <windows.h>

namespace {

std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring wide(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), wide.data(), n);
    return wide;
}

std::string Utf8(const wchar_t* text)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string utf8(std::size_t(n - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// The reasons a user meets most in the words the Linux build gives them; any other in
// the system's own words.
std::string SystemReason(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return std::generic_category().message(ENOENT);
    case ERROR_ACCESS_DENIED:
        return std::generic_category().message(EACCES);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return "in use by another program";
    default:
        break;
    }
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = n > 0 ? Utf8(text) : std::string();
    if (text)
        ::LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                               reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "system error " + std::to_string(error) : reason;
}

// What tells one state of a file from another: the file itself (volume and index, which
// a file put in its place by a rename does not share), its size and its last write.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow && a.nFileSizeHigh == b.nFileSizeHigh &&
           a.nFileSizeLow == b.nFileSizeLow && a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime;
}

struct Handle {
    HANDLE h;
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};

} // namespace

namespace FileInPieces {

// Opened for reading with others allowed to read only: while it is read no program can
// write, shorten, remove or rename the file. The checks afterwards still hold for a
// file system that does not keep to that (a network share), as on Linux.
void Read(const std::string& name, const std::function<bool(std::string_view)>& onPiece,
          const std::function<void()>& afterPiece)
{
    const std::wstring wide = Wide(name);
    if (wide.empty())
        CannotOpen(name, SystemReason(ERROR_FILE_NOT_FOUND));
    // (Backup semantics: a folder opens too, and is told apart below.)
    Handle file{::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE)
        CannotOpen(name, SystemReason(::GetLastError()));
    if (::GetFileType(file.h) != FILE_TYPE_DISK)
        CannotOpen(name, "not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.h, &info))
        CannotOpen(name, SystemReason(::GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        CannotOpen(name, std::generic_category().message(EISDIR));
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > THexFileToInt::MaxFileSize)
        TooLarge(name);
    const auto changed = [&] {
        BY_HANDLE_FILE_INFORMATION after{};
        BY_HANDLE_FILE_INFORMATION atName{};
        if (!::GetFileInformationByHandle(file.h, &after) || !SameFile(info, after))
            return true;
        Handle named{::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
        return named.h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(named.h, &atName) ||
               !SameFile(info, atName);
    };
    std::size_t total = 0;
    std::vector<char> buffer(PieceSize);
    try {
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(file.h, buffer.data(), DWORD(buffer.size()), &n, nullptr))
                CannotOpen(name, SystemReason(::GetLastError()));
            if (n == 0)
                break;
            total += n;
            if (total > THexFileToInt::MaxFileSize)
                TooLarge(name);
            const bool more = onPiece(std::string_view(buffer.data(), n));
            if (afterPiece)
                afterPiece();
            if (!more)
                break;
        }
    } catch (const std::runtime_error&) {
        if (changed())
            ChangedWhileRead(name);
        throw;
    }
    if (changed())
        ChangedWhileRead(name);
}

} // namespace FileInPieces
