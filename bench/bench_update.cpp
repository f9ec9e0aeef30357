// A whole update against the simulated device, window shown (offscreen): the transfer
// time, the turnaround from an acknowledgement to the next block, and the tool's share
// of the time the line needs. Pass --baud 9600 to let the device emulate the line; set
// BENCH_HIDDEN=1 to leave the window unshown (what painting the log costs).

#include "benchstats.h"
#include "hexrecords.h"
#include "mainfrm/mainfrm.h"
#include "simdevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <cstdio>

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const int runs = args.contains("--baud") ? 1 : 5;

    QTemporaryDir dir;
    const QString path = WriteRandomFirmware(dir.filePath("full.hex"), 7);
    const double lineSeconds = 62721 * 10.0 / 9600; // start command and image, 10 bits a byte

    for (int run = 0; run < runs; ++run) {
        const QString timing = dir.filePath("timing.txt");
        SimulatedDevice device(args + QStringList{"--timing", timing});
        TForm1 form;
        if (!qEnvironmentVariableIsSet("BENCH_HIDDEN")) form.show();
        TPortTable table;
        table.Set(1, device.Path());
        form.ComPort->SetPortTable(table);
        form.ComPort->SetComNumber(1);

        double handshakeMs = 0;
        QElapsedTimer timer;
        QObject::connect(form.memLog, &QPlainTextEdit::textChanged, [&] {
            if (handshakeMs == 0 && form.memLog->toPlainText().contains("Verbindung mit"))
                handshakeMs = double(timer.nsecsElapsed()) / 1e6;
        });
        form.AnswerNextOpenDialog(path);
        timer.start();
        form.btnUpdate->click();
        const double totalMs = double(timer.nsecsElapsed()) / 1e6;
        const QString last = form.memLog->toPlainText().section('\n', -1);
        device.Stop();

        std::vector<double> turnaround;
        QFile t(timing);
        t.open(QIODevice::ReadOnly);
        for (const QByteArray& line : t.readAll().split('\n'))
            if (!line.isEmpty())
                turnaround.push_back(line.toDouble() / 1000.0);
        const double transferMs = totalMs - handshakeMs;
        std::printf("run %d: %s; click to last line %.1f ms (load + handshake %.1f ms, transfer %.1f ms); "
                    "turnaround ack -> next block (%zu): median %.3f ms, p99 %.3f ms; "
                    "total / line time %.5f (%.3f %% of %.1f s)\n",
                    run + 1, qPrintable(last), totalMs, handshakeMs, transferMs, turnaround.size(),
                    Quantile(turnaround, 0.5), Quantile(turnaround, 0.99), totalMs / 1000 / lineSeconds,
                    100 * transferMs / 1000 / lineSeconds, lineSeconds);
    }
    return 0;
}
