#include "TerminationSignals/TerminationSignals.h"

#include <QMetaObject>
#include <csignal>
#include <mutex>

#include <windows.h>

// Ctrl-C, Ctrl-Break and closing the console (or logging off) come to a handler on a
// thread of the system's; it hands them to the loop as SIGINT. For a close the system
// ends the program once the handler returns: the handler waits until the program has
// done what a SIGINT makes it do (its TTerminationSignals goes), for at most a few
// seconds.

namespace {
std::mutex Guard;
TTerminationSignals* Instance = nullptr;
HANDLE Finished = nullptr; // set when the instance goes

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    HANDLE finished = nullptr;
    {
        std::lock_guard<std::mutex> lock(Guard);
        if (!Instance)
            return FALSE;
        TTerminationSignals* target = Instance;
        QMetaObject::invokeMethod(target, [target] { emit target->Received(SIGINT); }, Qt::QueuedConnection);
        finished = Finished;
    }
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return TRUE;
    default: // the console closes, the user logs off, the system shuts down
        ::WaitForSingleObject(finished, 4500);
        return TRUE;
    }
}
} // namespace

TTerminationSignals::TTerminationSignals(QObject* parent) : QObject(parent)
{
    std::lock_guard<std::mutex> lock(Guard);
    Instance = this;
    Finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

TTerminationSignals::~TTerminationSignals()
{
    std::lock_guard<std::mutex> lock(Guard);
    Instance = nullptr;
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    // The handle stays: a handler that is waiting on it sees it set.
    if (Finished)
        ::SetEvent(Finished);
}

