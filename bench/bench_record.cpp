// The record of the units: what taking a number and writing a result cost, on a SQLite
// file and on a PostgreSQL server of the benchmark's own (Debian's postgresql, started in
// a temporary folder), against one device's whole update at the line's pace measured in
// the same run; and a station of 32 units with numbers against one without. It prints
// figures and judges nothing.
//
// usage: bench_record [--flash PATH] [--units 32] [--baud 9600] [--pairs 200] [--rounds 3]

#include "benchprocess.h"
#include "benchstats.h"
#include "hexrecords.h"
#include "pgserver.h"
#include "ProductionRecord/SqlUnitRecord.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {

// Counts line ends, so a report still being written does not count until its newline is there. A
// log that can't be opened, as before the station has created it, gives 0, and the caller simply
// asks again.
int ReportCount(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
}

// Take a number and write its unit's result, `pairs` times: the seconds of each pair.
std::vector<double> TakeAndEnd(TUnitRecord& record, int pairs)
{
    TSerialPlan plan;
    plan.Field.Address = 0xF000;
    TUnitStart start;
    start.Station = QStringLiteral("bench");
    start.Port = QStringLiteral("/dev/ttyUSB0");
    start.File = QStringLiteral("firmware.hex");
    // A filler as long as a SHA-256 in hex digits; no file is hashed here, so hashing is no part
    // of the measured time.
    start.FileSha256 = QString(64, QLatin1Char('a'));
    std::vector<double> seconds;
    for (int i = 0; i < pairs; ++i) {
        // A fresh timer for each pair: filling in the result is timed along with the two calls on
        // the record.
        QElapsedTimer timer;
        timer.start();
        start.Started = QDateTime::currentDateTimeUtc();
        const TTakenNumber taken = record.Take(plan, start);
        TUnitEnd end;
        end.Number = taken.Number;
        end.State = TUnitEnd::TState::Ok;
        end.FieldSent = true;
        end.Outcome = QStringLiteral("checksum-ok");
        end.Verdict = QStringLiteral("Prüfsumme OK");
        end.ReceivedChecksum = end.ImageSum = 42;
        end.Start = start;
        end.Ended = QDateTime::currentDateTimeUtc();
        // When no number was taken, End is not called. Either failure ends the loop before the
        // pair's time is stored, so the caller gets only the completed pairs, possibly none.
        if (taken.Kind != TTakenNumber::TKind::Taken || !record.End(end)) {
            std::fprintf(stderr, "bench_record: %s\n", qPrintable(record.LastProblem()));
            break;
        }
        seconds.push_back(timer.nsecsElapsed() / 1e9);
    }
    return seconds;
}

// Prints nothing when no pair was completed, since there is no median then. `update` is in seconds
// like the samples and must be above zero: a median of 0.008 s against an update of 80 s prints as
// 0.000100.
void PrintPairs(const char* what, const std::vector<double>& seconds, double update)
{
    if (seconds.empty())
        return;
    const double median = Quantile(seconds, 0.5);
    std::printf("%s: take + result, median %.3f ms, 90%% %.3f ms over %zu units = %.6f x one update\n", what,
                median * 1000, Quantile(seconds, 0.9) * 1000, seconds.size(), median / update);
}

// A station with `units` devices plugged in at once: plug-in to the last report.
double Station(const std::string& flash, const std::string& base, const std::string& name, int units,
               const std::string& baud, const std::string& hex, const std::vector<std::string>& extra)
{
    const std::string folder = base + "/" + name;
    ::mkdir(folder.c_str(), 0755);
    const std::string log = folder + "/station.jsonl";
    // The pattern matches nothing at first. The devices' own folders are named d0, d1 and so on,
    // so that only the links made later, unit0 onwards, fit it.
    std::vector<std::string> args{flash, "--station", "--quiet", "--port", folder + "/unit*", "--log", log};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(hex);
    Bench::Process station(args, folder + "/station.out");
    std::vector<std::unique_ptr<Bench::Device>> sims;
    for (int i = 0; i < units; ++i) {
        const std::string sub = folder + "/d" + std::to_string(i);
        ::mkdir(sub.c_str(), 0755);
        sims.push_back(std::make_unique<Bench::Device>(BELVORAN_DEVSIM, std::vector<std::string>{"--baud", baud}, sub));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // loaded, the record opened, watching
    // The clock starts before the first link, so the time to make all the links is part of the
    // result.
    const auto plugged = Bench::Clock::now();
    for (int i = 0; i < units; ++i)
        if (::symlink(sims[i]->Path.c_str(), (folder + "/unit" + std::to_string(i)).c_str()) != 0)
            std::perror("bench_record: symlink");
    // One line in the log is expected per unit. Looking every 20 ms can add about that much to the
    // result, and after 900 s the wait is given up, so a result near 900 means that reports were
    // lacking.
    while (ReportCount(log) < units && Bench::SecondsSince(plugged) < 900)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken before the station is told to stop, so its shutdown is not counted.
    const double allDone = Bench::SecondsSince(plugged);
    ::kill(station.Pid, SIGINT);
    // The station ends first and the devices after it, so that no line is closed while the station
    // may still use it.
    station.Wait();
    for (auto& sim : sims)
        sim->Stop();
    return allDone;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string flash = BELVORAN_FLASH;
    int units = 32;
    int pairs = 200;
    std::string baud = "9600";
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        // An option that comes last without its value fails the `i + 1 < argc` test and ends up at
        // the usage message.
        if (std::strcmp(argv[i], "--flash") == 0 && i + 1 < argc)
            flash = argv[++i];
        else if (std::strcmp(argv[i], "--units") == 0 && i + 1 < argc)
            units = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc)
            pairs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc)
            baud = argv[++i];
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_record [--flash PATH] [--units 32] [--baud 9600] [--pairs 200] [--rounds 3]\n");
            return 2;
        }
    }
    if (flash.empty() || ::access(flash.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_record: no belvoran-flash to run (build it, or give --flash PATH)\n");
        return 2;
    }
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    const std::string hex = base + "/firmware.hex";
    // Data up to 0xEFFF: the number goes at 0xF000.
    WriteHexFile(QString::fromStdString(hex), RandomBytes(0xF700, 7), 0x0200, 0xF000);

    // The reference: one device's whole update at the line's pace.
    double update = 0;
    {
        ::mkdir((base + "/one").c_str(), 0755);
        Bench::Device sim(BELVORAN_DEVSIM, {"--baud", baud}, base + "/one");
        Bench::Process run({flash, "--quiet", "--port", sim.Path, hex}, base + "/one/flash.out");
        run.Wait();
        update = run.WallSeconds;
        // The exit status stands beside the time so that a reader can tell whether the reference
        // was a completed update.
        std::printf("one update at %s baud: exit %d, %.3f s\n", baud.c_str(), run.ExitStatus, update);
        std::fflush(stdout);
    }

    {
        // The block closes this record before the PostgreSQL server is started and measured.
        TSqlUnitRecord sqlite(TSqlUnitRecord::TDialect::Sqlite, QString::fromStdString(base + "/units.db"));
        QString problem;
        if (sqlite.Open(QStringLiteral("bench"), problem))
            PrintPairs("SQLite file", TakeAndEnd(sqlite, pairs), update);
        else
            std::fprintf(stderr, "bench_record: %s\n", qPrintable(problem));
    }
    {
        // Declared before the record that uses it, so it is destroyed after it, when the record's
        // connection is no longer needed.
        PostgresServer server;
        if (server.Available() && server.Start()) {
            TSqlUnitRecord postgres(TSqlUnitRecord::TDialect::Postgres, server.Url());
            QString problem;
            if (postgres.Open(QStringLiteral("bench"), problem))
                PrintPairs("PostgreSQL on the loopback", TakeAndEnd(postgres, pairs), update);
            else
                std::fprintf(stderr, "bench_record: %s\n", qPrintable(problem));
        } else {
            std::printf("PostgreSQL: no server (Debian: postgresql), not measured\n");
        }
    }
    // Shows the figures so far before the rounds, which take minutes at the default speed.
    std::fflush(stdout);

    // Rounds in turn, so that a machine's load changing over the minutes falls on both.
    std::vector<double> without, with;
    for (int round = 0; round < rounds; ++round) {
        const std::string n = std::to_string(round);
        // The round's number goes into the folder's name because each station needs an empty log:
        // lines left from an earlier round would satisfy the wait at once.
        without.push_back(Station(flash, base, "plain" + n, units, baud, hex, {}));
        // 0xF000 is the first address past the image's data. The database lies outside the round's
        // folder, so all rounds share it and later ones start with the earlier units already
        // recorded.
        with.push_back(Station(flash, base, "numbered" + n, units, baud, hex,
                               {"--serial-at", "0xF000", "--record", base + "/station.db"}));
        std::printf("round %d: station of %d units, plug-in to last report: without numbers %.3f s, with numbers "
                    "(SQLite) %.3f s = %.4f x\n",
                    round + 1, units, without.back(), with.back(), with.back() / without.back());
        std::fflush(stdout);
    }
    // The last figure is the ratio of the two medians, not the median of the rounds' ratios: 80,
    // 82 and 90 s without and 82, 84 and 88 s with numbers give 84 / 82 = 1.0244.
    std::printf("median over %d rounds: without %.3f s, with %.3f s = %.4f x without\n", rounds,
                Quantile(without, 0.5), Quantile(with, 0.5), Quantile(with, 0.5) / Quantile(without, 0.5));
    return 0;
}
