// The serial component on a pseudo-terminal: how soon a wait returns after the byte it
// waits for was written on the other side, and what an idle open port costs.

#include "ComPort/TApdComPort.h"
#include "benchstats.h"
#include "testpty.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

namespace {
// User and system time of the whole process, all threads together: 1 s and 250000 µs give 1250 ms.
// One value alone includes start-up, so only the difference of two calls is of use.
double CpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    TestPty pty;
    TApdComPort port;
    TPortTable table;
    table.Set(1, pty.Path());
    port.SetPortTable(table);
    port.SetComNumber(1);
    port.SetOpen(true);

    using Clock = std::chrono::steady_clock;
    std::vector<double> latency;
    for (int i = 0; i < 2000; ++i) {
        std::atomic<Clock::rep> sentAt{0};
        std::thread device([&] {
            // The pause runs through 300 to 900 µs in steps of 100, so that the bytes don't all
            // arrive at the same moment of the wait.
            std::this_thread::sleep_for(std::chrono::microseconds(300 + (i % 7) * 100));
            // Stamped before the write, so the latency includes the cost of Send itself.
            sentAt = Clock::now().time_since_epoch().count();
            pty.Send("K");
        });
        const bool ok = port.WaitForString("K", 50, true, true);
        const auto returned = Clock::now().time_since_epoch().count();
        // Joined before sentAt is read and before any return: destroying a thread that is still
        // joinable would end the program.
        device.join();
        if (!ok)
            return 1;
        // Dividing by 1e6 takes the clock's ticks as nanoseconds.
        latency.push_back(double(returned - sentAt) / 1e6);
    }
    std::printf("byte written -> WaitForString returns, %zu samples: median %.3f ms, p99 %.3f ms\n", latency.size(),
                Quantile(latency, 0.5), Quantile(latency, 0.99));

    const double before = CpuMs();
    QEventLoop idle;
    QTimer::singleShot(10000, &idle, &QEventLoop::quit);
    idle.exec();
    std::printf("idle open port for 10 s: %.1f ms CPU\n", CpuMs() - before);
    return 0;
}
