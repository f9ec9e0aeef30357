#include "FlashProgram.h"

#include "ExitStatus.h"
#include "FlashOptions.h"
#include "FlashRun.h"
#include "LogView.h"
#include "PortLookup.h"
#include "ProgressView.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "TerminationSignals/TerminationSignals.h"
#include "UpdateEngine/Protocol.h"

#include <QCoreApplication>
#include <QSet>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace P = BelvoranProtocol;

namespace {

void Print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

int Refuse(const QString& problem)
{
    Print(stderr, QStringLiteral("belvoran-flash: %1\n").arg(problem) + UsageLine());
    return ExitStatus::Usage;
}

// What will be sent: which part of the sent range the file fills (the rest is sent as
// erased bytes, 0xFF) and the sum that the device must answer with.
QString LoadedLine(const QString& file, const THexFileToInt& image)
{
    const THexFileToInt::TWritten written = image.WrittenIn(P::FirstAddress, P::EndAddress);
    int sum = 0;
    for (int a = P::FirstAddress; a < P::EndAddress; ++a)
        sum = (sum + image.GetByte(a)) & 0xFF;
    const QString span =
        written.Count > 0 ? QString::asprintf(" (0x%04X-0x%04X)", written.Lowest, written.Highest) : QString();
    return QStringLiteral("Loaded %1: %2 of the %3 bytes sent (0x0200-0xF6FF) come from the file%4, sum %5\n")
        .arg(file)
        .arg(written.Count)
        .arg(P::ImageBytes)
        .arg(span)
        .arg(sum);
}

// A test-only knob: the port's tick clock runs this many times fast, so that the tests
// can see a 110 s handshake time-out in about a second.
qint64 TickSpeedup()
{
    bool ok = false;
    const qint64 speedup = qEnvironmentVariableIntValue("BELVORAN_TEST_TICK_SPEEDUP", &ok);
    return ok && speedup > 1 ? speedup : 1;
}

} // namespace

int RunFlashProgram(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("belvoran-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BELVORAN_VERSION));

    TFlashOptions options;
    QString problem;
    if (!ParseFlashOptions(QCoreApplication::arguments().mid(1), options, problem))
        return Refuse(problem);
    if (options.Help) {
        Print(stdout, HelpText());
        return ExitStatus::Success;
    }
    if (options.Version) {
        Print(stdout, QStringLiteral("belvoran-flash %1\n").arg(QCoreApplication::applicationVersion()));
        return ExitStatus::Success;
    }
    if (options.ListPorts) {
        Print(stdout, PortListing(ListSerialPorts()));
        return ExitStatus::Success;
    }
    if (options.Ports.isEmpty()) {
        Print(stderr, QStringLiteral("belvoran-flash: no --port given. The serial ports there are:\n") +
                          PortListing(ListSerialPorts()) + UsageLine());
        return ExitStatus::Usage;
    }

    std::vector<TDeviceIdentity> devices;
    QSet<QString> seen;
    for (const QString& port : options.Ports) {
        const QString device = ResolvePort(port, problem);
        if (device.isEmpty())
            return Refuse(problem);
        if (seen.contains(device))
            return Refuse(QStringLiteral("%1 is named twice (%2): one device takes one update at a time").arg(port, device));
        seen.insert(device);
        devices.push_back({port, device, options.File});
    }

    auto image = std::make_shared<THexFileToInt>();
    try {
        image->LoadFile(options.File.toLocal8Bit().toStdString());
    } catch (const std::exception& e) { // EFOpenError, EHexFormatError, out of memory
        Print(stderr, QStringLiteral("belvoran-flash: %1\n").arg(QString::fromLocal8Bit(e.what())));
        return ExitStatus::FileRefused;
    }

    // With --json the reports own standard output, and the progress goes to standard error.
    std::FILE* human = options.Json ? stderr : stdout;
    std::unique_ptr<TFlashView> view;
    if (options.Quiet)
        view = std::make_unique<TQuietView>();
    else if (::isatty(::fileno(human)))
        view = std::make_unique<TProgressView>(human);
    else
        view = std::make_unique<TLogView>(human);
    if (!options.Quiet)
        Print(human, LoadedLine(options.File, *image));

    // A reader of our output that goes away (`| head`) must not end the updates half-way:
    // the lines are lost, the devices still get their image.
    std::signal(SIGPIPE, SIG_IGN);
    TFlashRun run(std::move(devices), image, *view, options.Json, TickSpeedup());
    TTerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TTerminationSignals::Received, &run, &TFlashRun::Interrupt);
    QObject::connect(&run, &TFlashRun::Done, &app, [](int status) { QCoreApplication::exit(status); });
    run.Start();
    return QCoreApplication::exec();
}
