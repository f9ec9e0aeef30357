// The start with many devices: from belvoran-flash's start to the first "US" on the last
// of N devices (pseudo-terminals whose other side this program holds and reads, never
// answering), for N = 1, 8, 32, 64, against the bare C client's start to its first "US"
// on one device, in the same run, round after round. Each figure is the median over the
// rounds, also as a ratio to the bare client's. It prints figures and judges nothing.
//
// usage: bench_startup [--counts 1,8,32,64] [--rounds N] [--flash NAME=PATH ...]
// (without --flash: the belvoran-flash that was built with this program)

#include "benchprocess.h"
#include "benchstats.h"
#include "hexrecords.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <stdlib.h>

namespace {

// A pseudo-terminal whose master side this program reads.
struct Pty {
    int Master = -1;
    std::string Path;
    std::string Seen;
    double FirstRequest = -1; // seconds from the client's start to the first "US"
};

std::vector<Pty> OpenPtys(int n)
{
    std::vector<Pty> ptys(static_cast<std::size_t>(n));
    for (Pty& p : ptys) {
        p.Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (p.Master < 0 || ::grantpt(p.Master) != 0 || ::unlockpt(p.Master) != 0) {
            std::perror("bench_startup: pseudo-terminal");
            std::exit(1);
        }
        p.Path = ::ptsname(p.Master);
    }
    return ptys;
}

// Seconds from the client's start to the last device's first "US"; -1 when one did not
// come within 30 s.
double UntilLastRequest(const std::vector<std::string>& argv, std::vector<Pty>& ptys, const std::string& out)
{
    const auto started = Bench::Clock::now();
    Bench::Process client(argv, out);
    std::size_t open = ptys.size();
    double last = -1;
    std::vector<pollfd> fds;
    while (open > 0 && Bench::SecondsSince(started) < 30) {
        fds.clear();
        for (const Pty& p : ptys)
            fds.push_back({p.Master, short(p.FirstRequest < 0 ? POLLIN : 0), 0});
        ::poll(fds.data(), fds.size(), 100);
        for (std::size_t i = 0; i < ptys.size(); ++i) {
            Pty& p = ptys[i];
            if (p.FirstRequest >= 0 || !(fds[i].revents & POLLIN))
                continue;
            char buffer[256];
            const ssize_t n = ::read(p.Master, buffer, sizeof buffer);
            if (n > 0)
                p.Seen.append(buffer, std::size_t(n));
            std::string upper = p.Seen;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            if (upper.find("US") != std::string::npos) {
                p.FirstRequest = Bench::SecondsSince(started);
                last = std::max(last, p.FirstRequest);
                --open;
            }
        }
    }
    client.Terminate();
    for (Pty& p : ptys)
        ::close(p.Master);
    return open == 0 ? last : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<int> counts = {1, 8, 32, 64};
    int rounds = 5;
    std::vector<std::pair<std::string, std::string>> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--counts") == 0 && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                counts.push_back(std::stoi(n));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::stoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--flash") == 0 && i + 1 < argc) {
            const std::string named = argv[++i];
            const std::size_t eq = named.find('=');
            programs.push_back(eq == std::string::npos ? std::make_pair(named, named)
                                                       : std::make_pair(named.substr(0, eq), named.substr(eq + 1)));
        } else {
            std::fprintf(stderr, "usage: bench_startup [--counts 1,8,32,64] [--rounds N] [--flash NAME=PATH ...]\n");
            return 2;
        }
    }
    if (programs.empty())
        programs.push_back({"belvoran-flash", BELVORAN_FLASH});

    QTemporaryDir dir;
    const std::string hexPath = dir.filePath("firmware.hex").toStdString();
    const std::string binPath = dir.filePath("firmware.bin").toStdString();
    const QByteArray image = RandomBytes(0xF700, 1);
    WriteHexFile(QString::fromStdString(hexPath), image, 0x0200, 0xF700);
    {
        QFile bin(QString::fromStdString(binPath));
        if (!bin.open(QIODevice::WriteOnly) || bin.write(image.mid(0x0200, 0xF700 - 0x0200)) != 0xF700 - 0x0200)
            return 1;
    }
    const std::string out = dir.filePath("client.out").toStdString();

    // Round after round, every client once, so that the machine's load falls on all alike.
    std::vector<double> bare;
    std::vector<std::vector<std::vector<double>>> flash(programs.size(),
                                                        std::vector<std::vector<double>>(counts.size()));
    for (int round = 0; round < rounds; ++round) {
        std::vector<Pty> one = OpenPtys(1);
        bare.push_back(UntilLastRequest({BELVORAN_BARE_CLIENT, one[0].Path, binPath}, one, out));
        for (std::size_t p = 0; p < programs.size(); ++p)
            for (std::size_t c = 0; c < counts.size(); ++c) {
                std::vector<Pty> ptys = OpenPtys(counts[c]);
                std::vector<std::string> args = {programs[p].second, "--quiet"};
                for (const Pty& pty : ptys) {
                    args.push_back("--port");
                    args.push_back(pty.Path);
                }
                args.push_back(hexPath);
                flash[p][c].push_back(UntilLastRequest(args, ptys, out));
            }
    }
    const double bareMs = Quantile(bare, 0.5) * 1000;
    std::printf("From the start to the last device's first \"US\", median of %d rounds:\n", rounds);
    std::printf("  %-28s %9.1f ms\n", "bare C client, 1 device", bareMs);
    for (std::size_t p = 0; p < programs.size(); ++p)
        for (std::size_t c = 0; c < counts.size(); ++c) {
            const std::vector<double>& t = flash[p][c];
            if (std::find(t.begin(), t.end(), -1.0) != t.end()) {
                std::printf("  %-20s %3d devices: a device got no request within 30 s\n", programs[p].first.c_str(),
                            counts[c]);
                continue;
            }
            const double ms = Quantile(t, 0.5) * 1000;
            std::printf("  %-20s %3d devices %9.1f ms  %6.2fx the bare client\n", programs[p].first.c_str(), counts[c],
                        ms, ms / bareMs);
        }
    return 0;
}
