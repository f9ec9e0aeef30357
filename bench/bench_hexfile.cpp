// LoadFile of a full image (0x0200..0xF6FF in 16-byte records), and the window's hex dump
// of the image into its hidden memo.

#include "benchstats.h"
#include "hexrecords.h"
#include "mainfrm/mainfrm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath("full.hex");
    WriteHexFile(path, RandomBytes(0xF700, 42), 0x0200, 0xF700, "\r\n");
    const double megabytes = double(QFile(path).size()) / 1e6;

    THexFileToInt image;
    std::vector<double> ms;
    for (int run = 0; run < 300; ++run) {
        const auto start = std::chrono::steady_clock::now();
        image.LoadFile(path.toStdString());
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double median = Quantile(ms, 0.5);
    std::printf("LoadFile, %.0f KB, %zu runs: median %.3f ms, p99 %.3f ms, %.0f MB/s\n", megabytes * 1000, ms.size(),
                median, Quantile(ms, 0.99), megabytes / (median / 1000));

    TForm1 form;
    form.show();
    form.cbLoadVisible->setChecked(true);
    std::vector<double> dump;
    for (int run = 0; run < 10; ++run) {
        form.AnswerNextOpenDialog(path);
        QElapsedTimer timer;
        timer.start();
        form.btnLoadHexFile->click();
        dump.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("LoadHexFile with the hex dump (63,232 bytes, 3952 lines), %zu runs: median %.1f ms, max %.1f ms\n",
                dump.size(), Quantile(dump, 0.5), Quantile(dump, 1.0));
    return 0;
}
