/*
 * Writes and flushes bytes, keeping the first error of stdout and of stderr in an atomic each.
 * Write skips a stream once its error is set; Finish turns either error into the exit status, so
 * it belongs after the last write.
 */
#include "OutputStreams.h"

#include "ExitStatus.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace OutputStreams {

namespace {

// The first error of each stream, 0 while it works.
std::atomic<int> OutError{0};
std::atomic<int> ErrError{0};

std::atomic<int>* ErrorOf(std::FILE* stream)
{
    if (stream == stdout)
        return &OutError;
    if (stream == stderr)
        return &ErrError;
    // Other streams have no slot: a failure is returned but not remembered, and later writes are
    // still tried.
    return nullptr;
}

void Report(std::FILE* working, const char* failedName, int error)
{
    const QByteArray line = QByteArray("belvoran-flash: cannot write to ") + failedName + ": " +
                            std::strerror(error) + "; the output of this run is incomplete\n";
    Write(working, line);
}

} // namespace

bool Write(std::FILE* stream, const QByteArray& bytes)
{
    std::atomic<int>* failed = ErrorOf(stream);
    if (failed && *failed != 0)
        return false;
    // Cleared so that an older error is not taken for this one; if it stays 0 on failure, EIO
    // stands in.
    errno = 0;
    const std::size_t size = static_cast<std::size_t>(bytes.size());
    const bool written = std::fwrite(bytes.constData(), 1, size, stream) == size && std::fflush(stream) == 0;
    if (!written && failed) {
        const int error = errno != 0 ? errno : EIO;
        int none = 0;
        // Stores only over 0: when two threads fail at once, the first error stays.
        failed->compare_exchange_strong(none, error);
        std::clearerr(stream);
    }
    return written;
}

int Finish(int status)
{
    const int out = OutError;
    const int err = ErrError;
    if (out == 0 && err == 0)
        return status;
    // With both streams failed, no line can be written and the status alone tells.
    if (out != 0 && err == 0)
        Report(stderr, "standard output", out);
    else if (err != 0 && out == 0)
        Report(stdout, "standard error", err);
    return ExitStatus::InternalError;
}

} // namespace OutputStreams
