#include "flash/ProcessStart.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Started with a standard descriptor closed (as some supervisors and cron set-ups start
// programs), the next file this program opens would take its number: the signal socket
// pair would then read the program's own output as a signal. /dev/null takes those
// places before anything else is opened.
void OpenNullOnClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = ::open("/dev/null", O_RDWR); // the lowest free number: fd
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

} // namespace

void PrepareStandardStreams()
{
    OpenNullOnClosedStandardDescriptors();
    // A reader of our output that goes away (`| head`) must not end the updates half-way:
    // the lines are lost (the status says so), the devices still get their image.
    std::signal(SIGPIPE, SIG_IGN);
}
