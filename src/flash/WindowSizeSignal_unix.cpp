/*
 * Forwards SIGWINCH as Resized by connecting signal to signal; the pipe is a child object.
 */
#include "flash/WindowSizeSignal.h"

#include "TerminationSignals/SignalPipe.h"

#include <csignal>

TWindowSizeSignal::TWindowSizeSignal(QObject* parent) : QObject(parent)
{
    auto* pipe = new TSignalPipe({SIGWINCH}, this);
    connect(pipe, &TSignalPipe::Received, this, &TWindowSizeSignal::Resized);
}
