// The tool against the bare C client (bare_client.c), side by side on simulated devices
// in one run:
//  - at the line's pace (the device emulates 9600 baud), all clients at once, each on a
//    device of its own: the turnaround from the device's acknowledgement to the arrival
//    of the next block (median, p99), the transfer time and the CPU seconds;
//  - on a pseudo-terminal as fast as it goes, one client at a time, round after round:
//    the transfer time, from the handshake's reply to the verdict.
// Each figure is also given as a ratio to the bare client's of the same run. It prints
// figures and judges nothing.
//
// At the line's pace the engine also runs through a network serial server (ser2net on
// the loopback interface, rfc2217:// and socket://) beside the engine on a local line.
//
// usage: bench_vs_bare [--rounds N] [--no-line] [--no-fast] [--flash PATH] [--also BUILD]
// (belvoran-flash is one of the clients when it is built, or given. --also BUILD adds the
// window, shown, and belvoran-flash of another build folder, an older version of the
// tool, as clients of the same run.)
// (bench_vs_bare --window shown|hidden DEVICE FILE.hex is the window as one client,
// bench_vs_bare --engine DEVICE FILE.hex the update engine with no front end.)

#include "benchprocess.h"
#include "benchstats.h"
#include "hexrecords.h"
#include "serialserver.h"
#include "UpdateEngine/UpdateEngine.h"
#include "mainfrm/mainfrm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace {

// The window as a client: an update started from "SendFile" on COM1 = DEVICE. Prints
// "ok TOTAL TRANSFER" (seconds from the click and from the handshake's reply to the
// last log line) when the device's checksum matched, else the log's last line.
int RunWindow(char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_PLATFORMTHEME", "");
    QTemporaryDir runtimeDir; // made for the user alone, as Qt wants it
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
    const bool shown = std::strcmp(argv[2], "shown") == 0;
    const QString device = QString::fromLocal8Bit(argv[3]);
    const QString hexFile = QString::fromLocal8Bit(argv[4]);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    TForm1 form;
    if (shown)
        form.show();
    QCoreApplication::processEvents();
    TPortTable table;
    table.Set(1, device);
    form.ComPort->SetPortTable(table);
    form.ComPort->SetComNumber(1);
    form.AnswerNextOpenDialog(hexFile);

    QElapsedTimer timer;
    qint64 contactNs = -1;
    QMetaObject::Connection watch;
    watch = QObject::connect(form.memLog, &QPlainTextEdit::textChanged, [&] {
        if (form.memLog->toPlainText().contains(QStringLiteral("Verbindung mit Belvoran"))) {
            contactNs = timer.nsecsElapsed();
            QObject::disconnect(watch);
        }
    });
    timer.start();
    form.btnUpdate->click();
    const qint64 endNs = timer.nsecsElapsed();
    const QString last = form.memLog->toPlainText().section('\n', -1);
    if (last == QStringLiteral("Prüfsumme OK") && contactNs >= 0)
        std::printf("ok %.6f %.6f\n", endNs / 1e9, (endNs - contactNs) / 1e9);
    else
        std::printf("%s\n", qPrintable(last));
    return 0;
}

// The update engine with no front end, as a client: what the window adds is its log
// and its events. Prints as RunWindow does.
int RunEngine(char** argv)
{
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    TApdComPort port;
    port.SetDevice(QString::fromLocal8Bit(argv[2])); // a device path or a network port's URL
    THexFileToInt image;
    image.LoadFile(argv[3]);

    class ContactTime : public TUpdateObserver {
    public:
        QElapsedTimer timer;
        qint64 contactNs = -1;
        void ContactMade() override { contactNs = timer.nsecsElapsed(); }
    } observer;
    TUpdateEngine engine(port, image, observer);
    observer.timer.start();
    const TUpdateOutcome outcome = engine.Run();
    const qint64 endNs = observer.timer.nsecsElapsed();
    if (outcome == TUpdateOutcome::ChecksumOk)
        std::printf("ok %.6f %.6f\n", endNs / 1e9, (endNs - observer.contactNs) / 1e9);
    else
        std::printf("%s\n", OutcomeName(outcome));
    return 0;
}

struct Client {
    std::string name;
    std::vector<std::string> argvBeforeDevice;
    std::vector<std::string> argvAfterDevice;
    std::vector<std::string> environment = {};
    std::string via = {}; // "rfc2217" or "socket": through ser2net to the device
};

struct Result {
    bool ok = false;
    std::string verdict;
    double totalSeconds = 0; // from the start of the client
    double transferSeconds = 0;
    double cpuSeconds = 0;
    std::vector<double> turnaroundsMs;
    // From the start command's arrival to the checksum, as the device saw them: the same
    // ends for every client (the bare client's transfer ends at the checksum's arrival;
    // the tool's verdict comes only after the quiet that follows it).
    double toChecksumSeconds = 0;
};

// "ok TOTAL TRANSFER" as the clients print it, or belvoran-flash's --json report, whose
// seconds include the opening and the handshake.
void ParseClientOutput(const std::string& output, Result& r)
{
    if (!output.empty() && output[0] == '{') {
        const QJsonObject report = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
        r.ok = report.value(QStringLiteral("outcome")).toString() == QStringLiteral("checksum-ok");
        r.verdict = r.ok ? "ok" : report.value(QStringLiteral("outcome")).toString().toStdString();
        r.transferSeconds = report.value(QStringLiteral("seconds")).toDouble();
        r.totalSeconds = r.transferSeconds;
        return;
    }
    std::istringstream in(output);
    std::string word;
    in >> word;
    r.ok = word == "ok" && static_cast<bool>(in >> r.totalSeconds >> r.transferSeconds);
    r.verdict = r.ok ? "ok" : output.substr(0, output.find('\n'));
}

// Runs the clients at once, each on a device of its own with these options.
std::vector<Result> RunAtOnce(const std::vector<Client>& clients, const std::vector<std::string>& deviceOptions,
                              const std::string& dir)
{
    std::vector<std::unique_ptr<Bench::Device>> devices;
    std::vector<std::unique_ptr<Bench::Process>> runs;
    std::vector<std::unique_ptr<SerialServer>> servers;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string sub = dir + "/" + std::to_string(i);
        ::mkdir(sub.c_str(), 0755);
        devices.push_back(std::make_unique<Bench::Device>(BELVORAN_DEVSIM, deviceOptions, sub));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::vector<std::string> argv = clients[i].argvBeforeDevice;
        if (clients[i].via.empty()) {
            argv.push_back(devices[i]->Path);
        } else {
            servers.push_back(std::make_unique<SerialServer>());
            if (!servers.back()->Start({{QString::fromStdString(clients[i].via), QString::fromStdString(devices[i]->Path)}})) {
                std::fprintf(stderr, "bench_vs_bare: ser2net did not start\n");
                std::exit(1);
            }
            argv.push_back(servers.back()->Url().toStdString());
        }
        argv.insert(argv.end(), clients[i].argvAfterDevice.begin(), clients[i].argvAfterDevice.end());
        runs.push_back(std::make_unique<Bench::Process>(argv, dir + "/" + std::to_string(i) + "/client.out",
                                                       clients[i].environment));
    }
    std::vector<Result> results(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        runs[i]->Wait();
        devices[i]->Stop();
        ParseClientOutput(runs[i]->Output(), results[i]);
        results[i].cpuSeconds = runs[i]->CpuSeconds;
        results[i].turnaroundsMs = devices[i]->TurnaroundsMs();
        const std::vector<double> exchanges = devices[i]->ExchangeTimesMs();
        if (!exchanges.empty())
            results[i].toChecksumSeconds = exchanges.back() / 1000.0;
    }
    return results;
}

double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--window") == 0)
        return RunWindow(argv);
    if (argc == 4 && std::strcmp(argv[1], "--engine") == 0)
        return RunEngine(argv);

    QCoreApplication app(argc, argv); // for the network serial server's process
    int rounds = 5;
    bool line = true;
    bool fast = true;
    std::string flash = BELVORAN_FLASH;
    std::string also;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--flash") == 0 && i + 1 < argc)
            flash = argv[++i];
        else if (std::strcmp(argv[i], "--also") == 0 && i + 1 < argc)
            also = argv[++i];
        else if (std::strcmp(argv[i], "--no-line") == 0)
            line = false;
        else if (std::strcmp(argv[i], "--no-fast") == 0)
            fast = false;
        else {
            std::fprintf(stderr, "usage: bench_vs_bare [--rounds N] [--no-line] [--no-fast] [--flash PATH] "
                                 "[--also BUILD]\n");
            return 2;
        }
    }

    QTemporaryDir dir;
    const std::string hexPath = dir.filePath("firmware.hex").toStdString();
    const std::string binPath = dir.filePath("firmware.bin").toStdString();
    const QByteArray image = RandomBytes(0xF700, 7);
    WriteHexFile(QString::fromStdString(hexPath), image, 0x0200, 0xF700);
    {
        QFile bin(QString::fromStdString(binPath));
        if (!bin.open(QIODevice::WriteOnly) || bin.write(image.mid(0x0200)) != 0xF700 - 0x0200)
            return 1;
    }
    const std::string self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
    std::vector<Client> clients = {
        {"bare C client", {BELVORAN_BARE_CLIENT}, {binPath}},
        {"window, shown", {self, "--window", "shown"}, {hexPath}},
        {"window, hidden", {self, "--window", "hidden"}, {hexPath}},
        // Qt's own event dispatcher instead of GLib's, for comparison
        {"hidden, no GLib", {self, "--window", "hidden"}, {hexPath}, {"QT_NO_GLIB=1"}},
        // the engine and the port alone: the window's share is the difference
        {"engine alone", {self, "--engine"}, {hexPath}},
    };
    if (!flash.empty())
        clients.push_back({"belvoran-flash", {flash, "--json", "--quiet", "--port"}, {hexPath}});
    if (!also.empty()) {
        clients.push_back({"window, shown *", {also + "/bench/bench_vs_bare", "--window", "shown"}, {hexPath}});
        clients.push_back({"belvoran-flash *", {also + "/belvoran-flash", "--json", "--quiet", "--port"}, {hexPath}});
    }
    const std::size_t engineAlone = 4;
    const std::size_t firstNetwork = clients.size(); // only at the line's pace
    const bool network = SerialServer::Available();

    if (line) {
        if (network) {
            clients.push_back({"engine, rfc2217", {self, "--engine"}, {hexPath}, {}, "rfc2217"});
            clients.push_back({"engine, socket", {self, "--engine"}, {hexPath}, {}, "socket"});
        }
        std::printf("At the line's pace (9600 baud emulated), all clients at once, one device each:\n");
        std::fflush(stdout);
        const std::string sub = dir.filePath("line").toStdString();
        ::mkdir(sub.c_str(), 0755);
        const std::vector<Result> r = RunAtOnce(clients, {"--baud", "9600"}, sub);
        const double bareMedian = Median(r[0].turnaroundsMs);
        std::printf("  %-16s %-8s %8s %8s %8s %10s %8s %11s %8s %10s %8s %7s\n", "client", "verdict", "median", "p99",
                    "/bare", "transfer", "/bare", "to checksum", "/bare", "total", "/bare", "CPU");
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const double median = Median(r[i].turnaroundsMs);
            std::printf("  %-16s %-8s %5.3f ms %5.2f ms %8.2f %8.3f s %8.4f %9.3f s %8.4f %8.3f s %8.4f %5.2f s\n",
                        clients[i].name.c_str(), r[i].verdict.c_str(), median, Quantile(r[i].turnaroundsMs, 0.99),
                        median / bareMedian, r[i].transferSeconds, r[i].transferSeconds / r[0].transferSeconds,
                        r[i].toChecksumSeconds, r[i].toChecksumSeconds / r[0].toChecksumSeconds, r[i].totalSeconds,
                        r[i].totalSeconds / r[0].totalSeconds, r[i].cpuSeconds);
        }
        std::printf("  (to checksum: from the start command's arrival to the checksum, as the device saw them;\n"
                    "   total: from the client's start, for belvoran-flash its own seconds)\n");
        if (!also.empty())
            std::printf("  (*: of %s)\n", also.c_str());
        std::printf("  (turnaround: acknowledgement sent -> next block's first byte arrived, %zu per update)\n",
                    r[0].turnaroundsMs.size());
        for (std::size_t i = firstNetwork; i < clients.size(); ++i)
            std::printf("  %s against the engine on a local line: transfer %.4f (%+.2f %%), turnaround median %.2f\n",
                        clients[i].name.c_str(), r[i].transferSeconds / r[engineAlone].transferSeconds,
                        (r[i].transferSeconds / r[engineAlone].transferSeconds - 1) * 100,
                        Median(r[i].turnaroundsMs) / Median(r[engineAlone].turnaroundsMs));
        std::fflush(stdout);
        clients.resize(firstNetwork);
    }

    if (fast) {
        std::printf("On a pseudo-terminal as fast as it goes, one client at a time, %d rounds:\n", rounds);
        std::fflush(stdout);
        std::vector<std::vector<double>> transfer(clients.size()), turnaround(clients.size());
        std::vector<std::vector<double>> toChecksum(clients.size()), cpu(clients.size());
        std::vector<std::vector<double>> between(clients.size()); // each round's turnarounds, summed

        std::vector<std::string> verdict(clients.size(), "ok");
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t k = 0; k < clients.size(); ++k) {
                const std::size_t i = (k + round) % clients.size(); // each takes each place in turn
                const std::string sub = dir.filePath(QStringLiteral("fast-%1-%2").arg(round).arg(i)).toStdString();
                ::mkdir(sub.c_str(), 0755);
                const Result r = RunAtOnce({clients[i]}, {}, sub).front();
                if (!r.ok)
                    verdict[i] = r.verdict;
                transfer[i].push_back(r.transferSeconds * 1000);
                toChecksum[i].push_back(r.toChecksumSeconds * 1000);
                cpu[i].push_back(r.cpuSeconds * 1000);
                turnaround[i].insert(turnaround[i].end(), r.turnaroundsMs.begin(), r.turnaroundsMs.end());
                double sum = 0;
                for (const double ms : r.turnaroundsMs)
                    sum += ms;
                between[i].push_back(sum);
            }
        }
        const double bareTransfer = Median(transfer[0]);
        const double bareBest = Quantile(transfer[0], 0);
        const double bareTurnaround = Median(turnaround[0]);
        const double bareBetween = Median(between[0]);
        const double bareToChecksum = Median(toChecksum[0]);
        std::printf("  %-16s %-8s %15s %6s %10s %6s %14s %6s %18s %6s %14s %6s %10s\n", "client", "verdict",
                    "transfer median", "/bare", "best", "/bare", "to checksum", "/bare", "turnaround median", "/bare",
                    "between blocks", "/bare", "CPU");
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const double best = Quantile(transfer[i], 0);
            std::printf("  %-16s %-8s %12.1f ms %6.2f %7.1f ms %6.2f %11.1f ms %6.2f %15.3f ms %6.2f %11.1f ms %6.2f %7.1f ms\n",
                        clients[i].name.c_str(), verdict[i].c_str(), Median(transfer[i]),
                        Median(transfer[i]) / bareTransfer, best, best / bareBest, Median(toChecksum[i]),
                        Median(toChecksum[i]) / bareToChecksum, Median(turnaround[i]),
                        Median(turnaround[i]) / bareTurnaround, Median(between[i]), Median(between[i]) / bareBetween,
                        Median(cpu[i]));
        }
        if (!also.empty())
            std::printf("  (*: of %s)\n", also.c_str());
        std::printf("  (transfer: from the handshake's reply to the verdict, for belvoran-flash from the\n"
                    "   opening; median and best of the rounds: on a busy machine the best is the steadier.\n"
                    "   The tool's transfer also holds the quiet after the checksum, the slowest answer and a\n"
                    "   tick, and belvoran-flash's the handshake with its quiet tick; the bare client waits\n"
                    "   for neither. To checksum: from the start command's arrival to the checksum, as the\n"
                    "   device saw them, median of the rounds: the same ends for every client, without the\n"
                    "   opening, the handshake and the quiet after the checksum. Between blocks: the\n"
                    "   turnarounds of one update summed, median of the rounds: the client's own time per\n"
                    "   block, without the device's or the line's. CPU: the client's whole run, its start and\n"
                    "   end included, median of the rounds)\n");
    }
    return 0;
}
