// belvoran-flash --station with 8 simulated devices plugged in at once, each emulating the
// 9600-baud line: the time from the plug-in to the last unit's report over one device's
// whole update (belvoran-flash on one device, in the same run), and the CPU the station
// used while it waited with no device (its watch must not spin). It prints figures and
// judges nothing.
//
// usage: bench_station [--flash PATH] [--devices 8] [--idle SECONDS]

#include "benchprocess.h"
#include "hexrecords.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstring>
#include <sstream>
#include <memory>
#include <sys/stat.h>

namespace {

// User and system CPU seconds of a running process so far.
double CpuSecondsOf(pid_t pid)
{
    const std::string stat = Bench::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Fields after the command's ")": state is the 3rd field, utime the 14th, stime the 15th.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int n = 3; rest >> field; ++n) {
        if (n == 14)
            utime = std::stod(field);
        if (n == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

QList<QJsonObject> Reports(const QString& path)
{
    QList<QJsonObject> reports;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.isEmpty())
                reports << QJsonDocument::fromJson(line).object();
    return reports;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string flash = BELVORAN_FLASH;
    int devices = 8;
    double idleSeconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--flash") == 0 && i + 1 < argc)
            flash = argv[++i];
        else if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc)
            devices = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc)
            idleSeconds = std::max(1.0, std::atof(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_station [--flash PATH] [--devices 8] [--idle SECONDS]\n");
            return 2;
        }
    }
    if (flash.empty() || ::access(flash.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_station: no belvoran-flash to run (build it, or give --flash PATH)\n");
        return 2;
    }
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    const std::string hexPath = base + "/firmware.hex";
    WriteHexFile(QString::fromStdString(hexPath), RandomBytes(0xF700, 7), 0x0200, 0xF700);

    // The reference: one device's whole update by a plain run.
    double oneDevice = 0;
    {
        ::mkdir((base + "/one").c_str(), 0755);
        Bench::Device sim(BELVORAN_DEVSIM, {"--baud", "9600"}, base + "/one");
        Bench::Process run({flash, "--quiet", "--port", sim.Path, hexPath}, base + "/one/flash.out");
        run.Wait();
        oneDevice = run.WallSeconds;
        std::printf("one device, plain run:   exit %d, %.3f s\n", run.ExitStatus, oneDevice);
        std::fflush(stdout);
    }

    const std::string folder = base + "/folder";
    ::mkdir(folder.c_str(), 0755);
    const std::string log = base + "/station.jsonl";
    Bench::Process station({flash, "--station", "--port", folder + "/unit*", "--log", log, hexPath},
                           base + "/station.out");
    std::this_thread::sleep_for(std::chrono::seconds(1)); // loaded the file, watching
    const double cpuBefore = CpuSecondsOf(station.Pid);
    const auto idleStart = Bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double idleWall = Bench::SecondsSince(idleStart);
    const double idleCpu = CpuSecondsOf(station.Pid) - cpuBefore;
    std::printf("station waiting, no device: %.3f s CPU in %.1f s (%.5f of one core)\n", idleCpu, idleWall,
                idleCpu / idleWall);
    std::fflush(stdout);

    std::vector<std::unique_ptr<Bench::Device>> sims;
    for (int i = 0; i < devices; ++i) {
        const std::string sub = base + "/d" + std::to_string(i);
        ::mkdir(sub.c_str(), 0755);
        sims.push_back(std::make_unique<Bench::Device>(BELVORAN_DEVSIM, std::vector<std::string>{"--baud", "9600"}, sub));
    }
    // All plugged in at once: their links appear in the watched folder together.
    const auto plugged = Bench::Clock::now();
    for (int i = 0; i < devices; ++i)
        if (::symlink(sims[i]->Path.c_str(), (folder + "/unit" + std::to_string(i)).c_str()) != 0)
            std::perror("bench_station: symlink");
    while (Reports(QString::fromStdString(log)).size() < devices && Bench::SecondsSince(plugged) < 600)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double allDone = Bench::SecondsSince(plugged);
    double longestUnit = 0;
    int ok = 0;
    for (const QJsonObject& r : Reports(QString::fromStdString(log))) {
        longestUnit = std::max(longestUnit, r.value("seconds").toDouble());
        ok += r.value("outcome").toString() == QLatin1String("checksum-ok");
    }
    ::kill(station.Pid, SIGINT);
    station.Wait();
    std::printf("station, %d plugged in at once: %d OK, exit %d\n", devices, ok, station.ExitStatus);
    std::printf("  plug-in to last report: %.3f s = %.4f x one device's run (includes the %d ms settle)\n", allDone,
                allDone / oneDevice, 500);
    std::printf("  longest unit's update:  %.3f s = %.4f x one device's run\n", longestUnit, longestUnit / oneDevice);
    for (auto& sim : sims)
        sim->Stop();
    return 0;
}
