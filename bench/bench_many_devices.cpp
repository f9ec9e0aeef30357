// belvoran-flash putting one image into N simulated devices at once, each emulating the
// 9600-baud line: the wall time of N at once divided by one device's, the CPU seconds
// the program used, and the turnaround from acknowledgement to next block over all the
// devices. With --via, the same through a network serial server (ser2net on the loopback
// interface, one TCP port per device) by rfc2217:// or socket:// URLs, beside the local
// lines of the same run. It prints figures and judges nothing.
//
// usage: bench_many_devices [--flash PATH] [--counts 1,4,8] [--via local,rfc2217,socket]

#include "benchprocess.h"
#include "benchstats.h"
#include "hexrecords.h"
#include "serialserver.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstring>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace {

struct Run {
    int exitStatus = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    std::vector<double> turnaroundsMs;
};

// via: "local" (the devices' own paths), or "rfc2217" or "socket" through ser2net.
Run FlashAtOnce(const std::string& flash, int devices, const std::string& via, const std::string& hexPath,
                const std::string& dir)
{
    std::vector<std::unique_ptr<Bench::Device>> sims;
    QList<QPair<QString, QString>> bridges;
    for (int i = 0; i < devices; ++i) {
        const std::string sub = dir + "/" + std::to_string(i);
        ::mkdir(sub.c_str(), 0755);
        sims.push_back(std::make_unique<Bench::Device>(BELVORAN_DEVSIM, std::vector<std::string>{"--baud", "9600"}, sub));
        bridges.append({QString::fromStdString(via), QString::fromStdString(sims.back()->Path)});
    }
    SerialServer server;
    if (via != "local" && !server.Start(bridges)) {
        std::fprintf(stderr, "bench_many_devices: ser2net did not start\n");
        std::exit(1);
    }
    std::vector<std::string> argv = {flash};
    for (int i = 0; i < devices; ++i) {
        argv.push_back("--port");
        argv.push_back(via == "local" ? sims[i]->Path : server.Url(i).toStdString());
    }
    argv.push_back(hexPath);
    Bench::Process program(argv, dir + "/flash.out");
    program.Wait();
    Run run;
    run.exitStatus = program.ExitStatus;
    run.wallSeconds = program.WallSeconds;
    run.cpuSeconds = program.CpuSeconds;
    for (auto& sim : sims) {
        sim->Stop();
        const std::vector<double> t = sim->TurnaroundsMs();
        run.turnaroundsMs.insert(run.turnaroundsMs.end(), t.begin(), t.end());
    }
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string flash = BELVORAN_FLASH;
    std::vector<int> counts = {1, 4, 8};
    std::vector<std::string> vias = {"local"};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--flash") == 0 && i + 1 < argc) {
            flash = argv[++i];
        } else if (std::strcmp(argv[i], "--counts") == 0 && i + 1 < argc) {
            counts.clear();
            std::istringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                counts.push_back(std::max(1, std::atoi(n.c_str())));
        } else if (std::strcmp(argv[i], "--via") == 0 && i + 1 < argc) {
            vias.clear();
            std::istringstream list(argv[++i]);
            for (std::string via; std::getline(list, via, ',');)
                vias.push_back(via);
        } else {
            std::fprintf(stderr, "usage: bench_many_devices [--flash PATH] [--counts 1,4,8] [--via local,rfc2217,socket]\n");
            return 2;
        }
    }
    if (flash.empty() || ::access(flash.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_many_devices: no belvoran-flash to run (build it, or give --flash PATH)\n");
        return 2;
    }

    QTemporaryDir dir;
    const std::string hexPath = dir.filePath("firmware.hex").toStdString();
    WriteHexFile(QString::fromStdString(hexPath), RandomBytes(0xF700, 7), 0x0200, 0xF700);

    std::printf("belvoran-flash, N devices at once, each emulating 9600 baud:\n");
    std::printf("  %-8s %3s %6s %10s %10s %8s %14s %12s\n", "via", "N", "exit", "wall", "/one's", "CPU", "CPU/device",
                "turnaround");
    std::fflush(stdout);
    double oneDevice = 0;
    for (const std::string& via : vias) {
        for (int n : counts) {
            const std::string sub = dir.filePath(QStringLiteral("%1-n%2").arg(QString::fromStdString(via)).arg(n)).toStdString();
            ::mkdir(sub.c_str(), 0755);
            const Run run = FlashAtOnce(flash, n, via, hexPath, sub);
            if (oneDevice == 0 && n == 1)
                oneDevice = run.wallSeconds;
            const double ratio = oneDevice > 0 ? run.wallSeconds / oneDevice : 0;
            std::printf("  %-8s %3d %6d %8.3f s %10.4f %6.2f s %12.3f s %7.3f ms\n", via.c_str(), n, run.exitStatus,
                        run.wallSeconds, ratio, run.cpuSeconds, run.cpuSeconds / n, Quantile(run.turnaroundsMs, 0.5));
            std::fflush(stdout);
        }
    }
    std::printf("  (wall: the program's start to its end; /one's: against the first via's N = 1 of this run;\n"
                "   turnaround: median over all devices, acknowledgement sent -> next block arrived)\n");
    return 0;
}
