#pragma once
// What a test starts in place of hardware of its own (the simulated device, the USB adapter
// model, the network serial server) runs as that hardware would: it goes when the test
// goes, and this machine's load does not hold it back. A device that sends a byte 20 ms
// after an acknowledgement must send it then, or a row about a byte that came early
// checks one that came in time; a loaded machine can hold a process at nice 0 back for
// more than a block's time. Round-robin at the lowest real-time priority (that of the
// program's line reader), when the system allows it; as before when it does not.

#include <csignal>
#include <sched.h>
#include <sys/prctl.h>

// In the child, between fork and exec (QProcess::setChildProcessModifier).
inline void RunAsOwnHardware()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_RR);
    ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &priority);
}
