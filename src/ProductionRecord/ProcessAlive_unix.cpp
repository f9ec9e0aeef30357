#include "ProductionRecord/UnitRecord.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>

bool ProcessAlive(qint64 pid)
{
    // Signal 0 sends nothing: it only asks whether the process is there (EPERM: it is, another user's).
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}
