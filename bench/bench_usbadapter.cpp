// belvoran-flash through a model of a USB serial adapter (belvoran-usbmodel: a 128-byte
// transmit buffer drained at once and put on the wire at 9600 baud, answers in USB
// packets on a latency timer) at a 16 ms and a 1 ms timer, on a line taken as physical,
// beside a device on a pseudo-terminal emulating the 9600-baud line itself; all at once.
// Each whole update (the program's start to its end) as a ratio to the line's ideal
// time: every byte of the exchange back to back at 10 bits a byte ("US" and "OK", the
// start "O", the 62,720 image bytes and the checksum), and to the device without an
// adapter of the same run. It prints figures and judges nothing.
//
// usage: bench_usbadapter [--flash PATH] [--latencies 16,1]

#include "benchprocess.h"
#include "benchstats.h"
#include "hexrecords.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstring>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace {

constexpr double Baud = 9600;
constexpr double ExchangeBytes = 2 + 2 + 1 + 62720 + 1; // US, OK, O, the image, the checksum
constexpr double IdealSeconds = ExchangeBytes * 10 / Baud;

// The adapter model in front of a device's terminal; its own terminal's path.
class Adapter {
public:
    Adapter(const std::string& device, int latencyMs, const std::string& dir)
        : Model({BELVORAN_USBMODEL, "--device", device, "--latency", std::to_string(latencyMs)}, dir + "/model.out")
    {
        const auto until = Bench::Clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string out = Bench::ReadWholeFile(dir + "/model.out");
            const std::size_t end = out.find('\n');
            if (end != std::string::npos) {
                Path = out.substr(0, end);
                return;
            }
            if (Bench::Clock::now() > until)
                throw std::runtime_error("the adapter model did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string Path;

private:
    Bench::Process Model;
};

struct Client {
    std::string name;
    int latencyMs = -1; // -1: no adapter, the device emulates the line itself
    std::unique_ptr<Bench::Device> device;
    std::unique_ptr<Adapter> adapter;
    std::unique_ptr<Bench::Process> flash;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string flash = BELVORAN_FLASH;
    std::vector<int> latencies = {16, 1};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--flash") == 0 && i + 1 < argc) {
            flash = argv[++i];
        } else if (std::strcmp(argv[i], "--latencies") == 0 && i + 1 < argc) {
            latencies.clear();
            std::istringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                latencies.push_back(std::max(0, std::atoi(n.c_str())));
        } else {
            std::fprintf(stderr, "usage: bench_usbadapter [--flash PATH] [--latencies 16,1]\n");
            return 2;
        }
    }
    if (flash.empty() || ::access(flash.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_usbadapter: no belvoran-flash to run (build it, or give --flash PATH)\n");
        return 2;
    }

    QTemporaryDir dir;
    const std::string hexPath = dir.filePath("firmware.hex").toStdString();
    WriteHexFile(QString::fromStdString(hexPath), RandomBytes(0xF700, 7), 0x0200, 0xF700);

    std::vector<Client> clients;
    clients.push_back({"no adapter (device at 9600 baud)", -1, nullptr, nullptr, nullptr});
    for (int latency : latencies)
        clients.push_back({"adapter, " + std::to_string(latency) + " ms timer", latency, nullptr, nullptr, nullptr});
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        const std::string sub = dir.filePath(QString::number(i)).toStdString();
        ::mkdir(sub.c_str(), 0755);
        // Behind the adapter the model is the wire: the device answers as fast as it can.
        c.device = std::make_unique<Bench::Device>(
            BELVORAN_DEVSIM, c.latencyMs < 0 ? std::vector<std::string>{"--baud", "9600"} : std::vector<std::string>{},
            sub);
        std::string port = c.device->Path;
        std::vector<std::string> environment;
        if (c.latencyMs >= 0) {
            c.adapter = std::make_unique<Adapter>(c.device->Path, c.latencyMs, sub);
            port = c.adapter->Path;
            environment.push_back("BELVORAN_LINE_KIND=physical"); // as an FTDI adapter's tty is
        }
        c.flash = std::make_unique<Bench::Process>(std::vector<std::string>{flash, "--port", port, hexPath},
                                                   sub + "/flash.out", environment);
    }
    for (Client& c : clients)
        c.flash->Wait();

    std::printf("belvoran-flash, one update each, all at once; ideal: %.0f bytes x 10 bits / 9600 baud = %.3f s\n",
                ExchangeBytes, IdealSeconds);
    for (Client& c : clients)
        c.device->Stop(); // its turnarounds are complete then
    std::printf("  %-34s %6s %10s %8s %12s %12s\n", "line", "exit", "whole", "/ideal", "/no adapter", "turnaround");
    const double reference = clients.front().flash->WallSeconds;
    for (const Client& c : clients) {
        const bool ok = c.flash->Output().find("Prüfsumme OK") != std::string::npos;
        std::printf("  %-34s %6d %8.3f s %8.4f %12.4f %9.3f ms%s\n", c.name.c_str(), c.flash->ExitStatus,
                    c.flash->WallSeconds, c.flash->WallSeconds / IdealSeconds, c.flash->WallSeconds / reference,
                    Quantile(c.device->TurnaroundsMs(), 0.5), ok ? "" : "  (no \"Prüfsumme OK\")");
    }
    std::printf("  (whole: the program's start to its end, the handshake and the quiet after the checksum\n"
                "   included; /no adapter: against the first line of this run; turnaround: median, the\n"
                "   device's acknowledgement sent -> the next block's first byte arrived, through the\n"
                "   adapter both ways)\n");
    for (const Client& c : clients) {
        if (c.flash->ExitStatus == 0)
            continue;
        // The end of what a failed update printed, to see where it stopped.
        std::string out = c.flash->Output();
        std::size_t from = out.size();
        for (int lines = 0; lines < 4 && from > 0; ++lines)
            from = out.rfind('\n', from - 2) == std::string::npos ? 0 : out.rfind('\n', from - 2) + 1;
        std::printf("  %s ended:\n%s", c.name.c_str(), out.substr(from).c_str());
    }
    return 0;
}
