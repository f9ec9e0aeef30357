#pragma once

// On a terminal: one live line per device (blocks done of 490, percent, elapsed time, time
// left at this device's own rate), redrawn in place with ANSI cursor movement, and at the
// end its verdict in the window's words.

#include "FlashView.h"
#include "UpdateEngine/LogLines.h"

#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <vector>

class TProgressView : public TFlashView {
public:
    explicit TProgressView(std::FILE* stream);

    void Started(const QStringList& ports) override;
    TUpdateObserver& Observer(int index) override { return *Devices.at(static_cast<std::size_t>(index)); }
    void Finished(int index, const TDeviceResult& result) override;

private:
    class TDeviceLine : public TUpdateObserver {
    public:
        TDeviceLine(TProgressView& view, QString port) : View(view), Port(std::move(port)) {}
        void ContactMade() override;
        void NoContact() override { Verdict = TLogLines::NoContactLine(); }
        void TransferStarted() override;
        void BlockAcknowledged(int nextBlock, int blocksDone) override;
        void BlockNotAcknowledged(int nextBlock) override;
        void ChecksumMatched() override;
        void ChecksumWrong(int) override { Verdict = TLogLines::ChecksumErrorLine(); }
        void ChecksumMissing() override { Verdict = TLogLines::ChecksumErrorLine(); }

        QString Text(int portWidth) const;

        TProgressView& View;
        QString Port;
        QString Phase = TLogLines::ConnectingLine();
        QString Verdict;        // set once the update has ended
        int Blocks = 0;         // acknowledged so far
        qint64 TransferMs = -1; // when the start command went out
        qint64 EndMs = -1;      // when the verdict came
    };

    void Redraw();
    void Draw(std::size_t index);
    qint64 Now() const { return Clock.elapsed(); }

    std::FILE* Stream;
    QElapsedTimer Clock;
    QTimer Ticker; // elapsed and remaining times move on between events too
    std::vector<std::unique_ptr<TDeviceLine>> Devices;
    int PortWidth = 0;
};
