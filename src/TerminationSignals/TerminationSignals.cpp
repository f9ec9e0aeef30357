/*
 * On Unix, passes three termination signals on from a child pipe object as its own Received;
 * elsewhere it installs no handler and emits nothing.
 */
#include "TerminationSignals/TerminationSignals.h"

#ifdef Q_OS_UNIX
#include "TerminationSignals/SignalPipe.h"

#include <csignal>

TTerminationSignals::TTerminationSignals(QObject* parent) : QObject(parent)
{
    auto* pipe = new TSignalPipe({SIGTERM, SIGINT, SIGHUP}, this);
    connect(pipe, &TSignalPipe::Received, this, &TTerminationSignals::Received);
}

#else

TTerminationSignals::TTerminationSignals(QObject* parent) : QObject(parent) {}

#endif

TTerminationSignals::~TTerminationSignals() = default;
