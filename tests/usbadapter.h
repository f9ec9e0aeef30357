#pragma once

// The simulated device behind a model of a USB serial adapter (belvoran-usbmodel): the
// program opens the adapter's terminal, Path(); the model holds what is written in its
// chip's 128-byte buffer and puts it on the device's line at 9600 baud, and hands the
// device's bytes back in USB packets on its latency timer.

#include "ownhardware.h"
#include "simdevice.h"
#include "stopprocess.h"

#include <QProcess>
#include <csignal>
#include <memory>

class DeviceBehindAdapter {
public:
    DeviceBehindAdapter(const QStringList& deviceOptions, int latencyMs)
        : device(std::make_unique<SimulatedDevice>(deviceOptions))
    {
        model.setProgram(QStringLiteral(BELVORAN_USBMODEL));
        model.setArguments({"--device", device->Path(), "--latency", QString::number(latencyMs)});
        model.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        model.setChildProcessModifier(RunAsOwnHardware);
        model.start();
        if (!model.waitForStarted(5000) || !model.waitForReadyRead(5000))
            qFatal("the adapter model did not start");
        path = QString::fromLocal8Bit(model.readLine()).trimmed();
    }
    ~DeviceBehindAdapter()
    {
        StopProcess(model);
        device.reset();
    }

    // The adapter's terminal, which the program opens.
    const QString& Path() const { return path; }
    SimulatedDevice& Device() { return *device; }

private:
    std::unique_ptr<SimulatedDevice> device;
    QProcess model;
    QString path;
};
