// The handshake over a longer network path: the simulated device behind ser2net
// (RFC 2217, loopback), reached through a relay that adds a round trip of R ms. For each
// R: whether contact was made, how many "US" requests the device received before the
// tool saw its "OK" (1 means the exchange went as on a local line), and the time to
// contact. The exchange's numbers are not changed: the handshake waits one tick (55 ms,
// up to 110 ms by where in its tick the wait begins) for each answer. It prints figures
// and judges nothing.
//
// usage: bench_roundtrip [--rtts 0,20,40,60,100,200,400]

#include "delayrelay.h"
#include "hexrecords.h"
#include "serialserver.h"
#include "simdevice.h"
#include "ComPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/UpdateEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstring>
#include <sstream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<int> rtts = {0, 20, 40, 60, 100, 200, 400};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rtts") == 0 && i + 1 < argc) {
            rtts.clear();
            std::istringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                rtts.push_back(std::max(0, std::atoi(n.c_str())));
        } else {
            std::fprintf(stderr, "usage: bench_roundtrip [--rtts 0,20,40,...]\n");
            return 2;
        }
    }
    if (!SerialServer::Available()) {
        std::fprintf(stderr, "bench_roundtrip: ser2net is not installed\n");
        return 2;
    }
    QTemporaryDir dir;
    const QString hexPath = dir.filePath("firmware.hex");
    WriteHexFile(hexPath, RandomBytes(0xF700, 7), 0x0200, 0xF700);
    THexFileToInt image;
    image.LoadFile(hexPath.toStdString());

    std::printf("Handshake through ser2net (rfc2217) and a relay adding a round trip of R ms:\n");
    std::printf("  %8s %8s %14s %12s\n", "R", "contact", "US requests", "to contact");
    for (int rtt : rtts) {
        SimulatedDevice device({});
        SerialServer server;
        if (!server.Start({{"rfc2217", device.Path()}}))
            return 1;
        DelayRelay relay(server.At(0).Port, rtt / 2);
        TApdComPort port;
        port.SetDevice(QStringLiteral("rfc2217://127.0.0.1:%1").arg(relay.Port()));
        TUpdateObserver quiet;
        TUpdateEngine engine(port, image, quiet);
        QElapsedTimer timer;
        bool contact = false;
        qint64 ms = 0;
        try {
            port.SetOpen(true); // the opening's own round trips are not the handshake's
            timer.start();
            contact = engine.Connect();
            ms = timer.elapsed();
        } catch (const std::exception& e) {
            std::printf("  %5d ms  %s\n", rtt, e.what());
            continue;
        }
        port.SetOpen(false);
        QTest::qWait(rtt + 50); // what was on its way has arrived
        const QByteArray received = device.Received();
        std::printf("  %5d ms %8s %14lld %9lld ms\n", rtt, contact ? "yes" : "no",
                    static_cast<long long>(received.count("US")), static_cast<long long>(ms));
        std::fflush(stdout);
    }
    return 0;
}
