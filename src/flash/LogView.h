#pragma once

// Not on a terminal: the window's German log lines, one per line, each prefixed with
// its port when several devices are updated.

#include "flash/FlashView.h"
#include "UpdateEngine/LogLines.h"

#include <memory>
#include <vector>

class TLogView : public TFlashView {
public:
    explicit TLogView(std::FILE* stream) : Stream(stream) {}

    void Started(const QStringList& ports) override;
    TUpdateObserver& Observer(int index) override { return *Devices.at(static_cast<std::size_t>(index)); }
    void Finished(int index, const TDeviceResult& result) override;

private:
    class TDeviceLog : public TLogLines {
    public:
        TDeviceLog(std::FILE* stream, QString prefix) : Stream(stream), Prefix(std::move(prefix)) {}
        void WriteLine(const QString& line) override { TFlashView::WriteLine(Stream, Prefix + line); }

    private:
        std::FILE* Stream;
        QString Prefix;
    };

    std::FILE* Stream;
    std::vector<std::unique_ptr<TDeviceLog>> Devices;
};
