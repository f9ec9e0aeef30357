/*
 * Forwards three termination signals from a pipe that is its child, so the handlers go when it
 * does.
 */
#include "TerminationSignals/TerminationSignals.h"

#include "TerminationSignals/SignalPipe.h"

#include <csignal>

TTerminationSignals::TTerminationSignals(QObject* parent) : QObject(parent)
{
    auto* pipe = new TSignalPipe({SIGTERM, SIGINT, SIGHUP}, this);
    connect(pipe, &TSignalPipe::Received, this, &TTerminationSignals::Received);
}

TTerminationSignals::~TTerminationSignals() = default;
