#include "Hexfiletorom/FileInPieces.h"
#include "Hexfiletorom/Hexfiletorom.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

std::string SystemReason(int error) { return std::generic_category().message(error); }

// What tells one state of a file from another: a rewrite in place changes the size or the
// modification time (and the change time, which no program can set back), a file put in
// its place by a rename has another inode.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

namespace FileInPieces {

// Opened without blocking, then checked, so that nothing can be swapped in between. After
// the reading the open file and the file at the name must be the one that was opened,
// unchanged.
void Read(const std::string& name, const std::function<bool(std::string_view)>& onPiece,
          const std::function<void()>& afterPiece)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        CannotOpen(name, SystemReason(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        CannotOpen(name, SystemReason(errno));
    if (S_ISDIR(info.st_mode))
        CannotOpen(name, SystemReason(EISDIR));
    if (!S_ISREG(info.st_mode))
        CannotOpen(name, "not a regular file");
    if (static_cast<std::size_t>(info.st_size) > THexFileToInt::MaxFileSize)
        TooLarge(name);
    const auto changed = [&] {
        struct stat after {};
        struct stat atName {};
        return ::fstat(fd, &after) != 0 || !SameFile(info, after) || ::stat(name.c_str(), &atName) != 0 ||
               !SameFile(info, atName);
    };
    std::size_t total = 0;
    char buffer[PieceSize];
    try {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                CannotOpen(name, SystemReason(errno));
            }
            total += static_cast<std::size_t>(n); // the file may grow while it is read
            if (total > THexFileToInt::MaxFileSize)
                TooLarge(name);
            const bool more = onPiece(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (afterPiece)
                afterPiece();
            if (!more)
                break;
        }
    } catch (const std::runtime_error&) {
        // A line cut apart by a rewrite is a fault of the moment, not of the file.
        if (changed())
            ChangedWhileRead(name);
        throw;
    }
    if (changed())
        ChangedWhileRead(name);
}

} // namespace FileInPieces
