// LoadFile of a full image (0x0200..0xF6FF in 16-byte records); LoadFile of 32 MiB files,
// the largest that are read (blank lines alone, and blank lines before a full image):
// time as a ratio to a plain read of the same file, and the memory that the load takes
// beyond what the program held before it; and the window's hex dump of the image into
// its hidden memo.

#include "benchstats.h"
#include "hexrecords.h"
#include "mainfrm/mainfrm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

// Counts the bytes that operator new holds, and their highest level since the last reset.
namespace {
std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};

void ResetHeapPeak() { heapPeak = heapNow.load(); }

long MaxResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
} // namespace

void* operator new(std::size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    const std::size_t now = heapNow += malloc_usable_size(p);
    std::size_t peak = heapPeak;
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void operator delete(void* p) noexcept
{
    if (p) {
        heapNow -= malloc_usable_size(p);
        std::free(p);
    }
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

double Ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

volatile long lineEndSink;

// The reference: read() in 64 KiB pieces, counting the line ends, nothing kept.
double PlainReadMs(const QString& path)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    static char buffer[1 << 16];
    long lineEnds = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        lineEnds += std::count(buffer, buffer + n, '\n');
    ::close(fd);
    const double ms = Ms(start);
    lineEndSink = lineEnds; // the count is used, so the reading is not left out
    return ms;
}

// Writes the file in pieces, so that the program never holds it.
void WriteBlankLinesThenImage(const QString& path, qint64 size, bool withImage)
{
    QByteArray tail;
    if (withImage) {
        const QByteArray image = RandomBytes(0xF700, 42);
        for (int a = 0x0200; a < 0xF700; a += 16)
            tail += HexRecord(a, 0, image.mid(a, 16)) + "\n";
        tail += EndOfFile() + "\n";
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    const QByteArray blanks(1 << 20, '\n');
    qint64 left = size - tail.size();
    while (left > 0) {
        const qint64 n = qMin<qint64>(left, blanks.size());
        f.write(blanks.constData(), n);
        left -= n;
    }
    f.write(tail);
}

void LargeFile(const QString& path, const char* what, int runs)
{
    const double mib = double(QFile(path).size()) / (1 << 20);
    std::vector<double> load, plain;
    std::size_t heapGrowth = 0;
    long residentGrowth = 0;
    bool accepted = false;
    for (int run = 0; run < runs; ++run) {
        plain.push_back(PlainReadMs(path));
        THexFileToInt image;
        const long residentBefore = MaxResidentKiB();
        const std::size_t heapBefore = heapNow;
        ResetHeapPeak();
        const auto start = std::chrono::steady_clock::now();
        try {
            image.LoadFile(path.toStdString());
            accepted = true;
        } catch (const EHexFormatError&) {
            accepted = false;
        }
        load.push_back(Ms(start));
        heapGrowth = std::max(heapGrowth, heapPeak - heapBefore);
        residentGrowth = std::max(residentGrowth, MaxResidentKiB() - residentBefore);
    }
    const double loadMs = Quantile(load, 0.5), plainMs = Quantile(plain, 0.5);
    std::printf("LoadFile, %.0f MiB of %s (%s), %d runs: median %.1f ms (max %.1f ms), %.1fx a plain read of it "
                "(%.1f ms); heap peak +%.0f KiB (%.4f of the file's size), peak resident memory +%ld KiB (the program's "
                "peak so far: %ld KiB)\n",
                mib, what, accepted ? "loaded" : "refused", runs, loadMs, Quantile(load, 1.0), loadMs / plainMs,
                plainMs, double(heapGrowth) / 1024, double(heapGrowth) / (mib * (1 << 20)), residentGrowth,
                MaxResidentKiB());
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;

    // First, before the window and the full image raise the program's high-water mark:
    // growth of peak resident memory counts only what goes above the earlier peak.
    const qint64 largest = qint64(THexFileToInt::MaxFileSize);
    const QString blank = dir.filePath("blank.hex");
    WriteBlankLinesThenImage(blank, largest, false);
    LargeFile(blank, "blank lines", 10);
    const QString padded = dir.filePath("padded.hex");
    WriteBlankLinesThenImage(padded, largest, true);
    LargeFile(padded, "blank lines, then a full image", 10);
    QFile::remove(blank);
    QFile::remove(padded);

    QApplication app(argc, argv);
    const QString path = dir.filePath("full.hex");
    WriteHexFile(path, RandomBytes(0xF700, 42), 0x0200, 0xF700, "\r\n");
    const double megabytes = double(QFile(path).size()) / 1e6;

    THexFileToInt image;
    std::vector<double> ms, plain;
    for (int run = 0; run < 300; ++run) {
        plain.push_back(PlainReadMs(path));
        const auto start = std::chrono::steady_clock::now();
        image.LoadFile(path.toStdString());
        ms.push_back(Ms(start));
    }
    const double median = Quantile(ms, 0.5);
    std::printf("LoadFile, %.0f KB, %zu runs: median %.3f ms, p99 %.3f ms, %.0f MB/s, %.1fx a plain read of it\n",
                megabytes * 1000, ms.size(), median, Quantile(ms, 0.99), megabytes / (median / 1000),
                median / Quantile(plain, 0.5));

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
