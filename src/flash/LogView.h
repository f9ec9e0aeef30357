#pragma once

// Not on a terminal: the window's German log lines, one per line, each prefixed with
// its port when several devices are updated, and with the time when asked. Where the
// German line does not say what happened (a device that went away, which byte came
// instead of the sum), a line in plain words follows it. In brief (a pipe, a CI log,
// unless --verbose), the 489 "Sektor nnn OK" lines of a device give way to a progress
// line at every tenth of the blocks: "98 of 490 blocks acknowledged (20%)"; every other
// line stays.

#include "flash/FlashView.h"
#include "UpdateEngine/LogLines.h"

#include <memory>
#include <vector>

class TLogView : public TFlashView {
public:
    enum class TDetail { EveryBlock, Brief };
    explicit TLogView(std::FILE* stream, bool timestamps = false, TDetail detail = TDetail::EveryBlock)
        : Stream(stream), Timestamps(timestamps), Detail(detail)
    {
    }

    // The progress line of brief logs.
    static QString ProgressLine(int blocksDone);

    void Started(const std::vector<TDeviceIdentity>& devices) override;
    TUpdateObserver& Observer(int index) override { return *Devices.at(static_cast<std::size_t>(index)); }
    void Finished(int index, const TDeviceResult& result) override;

    // "2026-12-16T20:14:03.250Z ": the time in UTC, as the reports give it.
    static QString Timestamp();

private:
    class TDeviceLog : public TLogLines {
    public:
        // port: the prefix of every line; empty when the device has the output to itself.
        TDeviceLog(const TLogView& view, QString port) : View(view), Port(std::move(port)) {}
        void WriteLine(const QString& line) override { Write(View.Stream, line); }
        void BlockAcknowledged(int nextBlock, int blocksDone) override;
        void Write(std::FILE* stream, const QString& line) const { View.Write(stream, Prefixed(line)); }
        QString Prefixed(const QString& line) const { return Port.isEmpty() ? line : OfPort(Port, line); }

    private:
        const TLogView& View;
        QString Port;
        int TenthsShown = 0; // brief: the progress lines written so far
    };

    void Write(std::FILE* stream, const QString& line) const;

    std::FILE* Stream;
    bool Timestamps;
    TDetail Detail;
    std::vector<std::unique_ptr<TDeviceLog>> Devices;
};
