/*
 * Carries signals from a handler into Qt's event loop: OnSignal writes the number as one byte to a
 * socket pair, the notifier wakes OnReadable, and that emits Received. WriteEnd, indexed by signal
 * number, tells the handler which pair to use.
 */
#include "TerminationSignals/SignalPipe.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The write end of each signal's pipe, for the handler; -1 while none is installed.
volatile std::sig_atomic_t WriteEnd[NSIG];
bool WriteEndsCleared = false;

void OnSignal(int signalNumber)
{
    const int saved = errno; // the interrupted code may be looking at errno
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(WriteEnd[signalNumber], &byte, 1);
    errno = saved;
}

void Handle(int signalNumber, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}
} // namespace

TSignalPipe::TSignalPipe(std::initializer_list<int> signalNumbers, QObject* parent)
    : QObject(parent), Signals(signalNumbers)
{
    // Filled once only, since 0 is a valid descriptor and a second pipe must not wipe the first
    // one's entries.
    if (!WriteEndsCleared) {
        for (auto& fd : WriteEnd)
            fd = -1;
        WriteEndsCleared = true;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, Pair) != 0) {
        Signals.clear();
        return;
    }
    Notifier = new QSocketNotifier(Pair[1], QSocketNotifier::Read, this);
    connect(Notifier, &QSocketNotifier::activated, this, &TSignalPipe::OnReadable);
    for (const int s : Signals) {
        // The descriptor is in place before the handler that reads it.
        WriteEnd[s] = Pair[0];
        Handle(s, OnSignal);
    }
}

TSignalPipe::~TSignalPipe()
{
    // Handlers go first, so that none writes to a closed descriptor.
    for (const int s : Signals) {
        Handle(s, SIG_DFL);
        WriteEnd[s] = -1;
    }
    delete Notifier;
    for (int& fd : Pair) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TSignalPipe::OnReadable()
{
    unsigned char bytes[16];
    ssize_t n;
    // Reads until the non-blocking socket is empty; several signals may wait behind one wake-up.
    while ((n = ::read(Pair[1], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            emit Received(bytes[i]);
}
