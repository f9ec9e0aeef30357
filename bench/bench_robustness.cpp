// What many updates in a row and a flooding device cost the window (offscreen) on this
// machine. Each figure is a ratio to a reference measured in the same run:
// - resident memory: its growth over updates 5 to 20 (a device that answers, fails a block,
//   sends a wrong checksum and stays silent, in turn), as a ratio to its growth over the
//   first four, which fill Qt's caches (goal: near 0);
// - the longest time the window went without running a 1 ms timer, during an update with
//   a mebibyte of noise at the handshake and again at the transfer, as a ratio to the same
//   during an update from a quiet device (goal: near 1);
// - the most heap the program held during the noisy update beyond what it held before, as
//   a ratio to the same for the quiet update (goal: near 1).

#include "mainfrm/mainfrm.h"
#include "heapcount.h"
#include "hexrecords.h"
#include "simdevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

namespace {

qint64 ResidentKiB()
{
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The longest time the event loop went without running a 1 ms timer.
class GapMeter {
public:
    GapMeter()
    {
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] { longest = qMax(longest, clock.restart()); });
        clock.start();
        timer.start();
    }
    qint64 longest = 0;

private:
    QTimer timer;
    QElapsedTimer clock;
};

struct UpdateCost {
    QString last;
    qint64 longestGapMs = 0;
    qint64 heapPeakBytes = 0;
};

// The window shown, its COM1 the device at `path`.
void UseDevice(TForm1& form, const QString& path)
{
    form.show();
    TPortTable table;
    table.Set(1, path);
    form.ComPort->SetPortTable(table);
    form.ComPort->SetComNumber(1);
    QCoreApplication::processEvents();
}

UpdateCost OneUpdate(const QStringList& deviceOptions, const QString& firmware)
{
    SimulatedDevice device(deviceOptions);
    TForm1 form;
    UseDevice(form, device.Path());
    UpdateCost cost;
    const std::size_t before = HeapCount::Held();
    HeapCount::ResetPeak();
    GapMeter gaps;
    form.AnswerNextOpenDialog(firmware);
    form.btnUpdate->click();
    cost.longestGapMs = gaps.longest;
    cost.heapPeakBytes = qint64(HeapCount::Peak()) - qint64(before);
    cost.last = form.memLog->toPlainText().section('\n', -1);
    return cost;
}

double Ratio(double figure, double reference) { return reference > 0 ? figure / reference : 0; }

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString firmware = WriteRandomFirmware(dir.filePath("fw.hex"), 3);

    {
        SimulatedDevice device({"--cycle", "ok,noack,badsum,silent"});
        TForm1 form;
        UseDevice(form, device.Path());
        const qint64 speedups[] = {2, 2, 2, 1000}; // the silent device is asked 1000 times
        const qint64 start = ResidentKiB();
        qint64 afterFirstRound = start;
        for (int update = 0; update < 20; ++update) {
            form.ComPort->SetTickClock(std::make_shared<TFastTickClock>(speedups[update % 4]));
            form.AnswerNextOpenDialog(firmware);
            form.btnUpdate->click();
            if (update == 3)
                afterFirstRound = ResidentKiB();
        }
        const qint64 end = ResidentKiB();
        std::printf("20 updates: resident memory grew %lld KiB over the first four, %lld KiB over the next "
                    "sixteen: ratio %.3f\n",
                    afterFirstRound - start, end - afterFirstRound,
                    Ratio(double(end - afterFirstRound), double(afterFirstRound - start)));
    }

    const UpdateCost quiet = OneUpdate({}, firmware);
    const UpdateCost noisy = OneUpdate({"--flood", "1048576"}, firmware);
    std::printf("quiet device: \"%s\", longest gap %lld ms, heap peak +%lld KiB\n", qPrintable(quiet.last),
                quiet.longestGapMs, quiet.heapPeakBytes / 1024);
    std::printf("1 MiB of noise twice: \"%s\", longest gap %lld ms (ratio %.2f), heap peak +%lld KiB (ratio %.2f)\n",
                qPrintable(noisy.last), noisy.longestGapMs, Ratio(double(noisy.longestGapMs), double(quiet.longestGapMs)),
                noisy.heapPeakBytes / 1024, Ratio(double(noisy.heapPeakBytes), double(quiet.heapPeakBytes)));
    return 0;
}
