// belvoran-flash: puts the firmware of an Intel HEX file into one or more Belvoran devices
// from the command line, with the exchange of the Belvoran Update window. No display
// needed: it never shows a dialog.

#include "ExitStatus.h"
#include "FlashOptions.h"
#include "FlashRun.h"
#include "LogView.h"
#include "OutputStreams.h"
#include "PortLookup.h"
#include "ProgressView.h"
#include "AdPort/NameBytes.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "TerminationSignals/TerminationSignals.h"
#include "UpdateEngine/Protocol.h"

#include <QCoreApplication>
#include <QSet>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace P = BelvoranProtocol;

namespace {

void Print(std::FILE* stream, const QString& text) { OutputStreams::Write(stream, text.toUtf8()); }

// Started with a standard descriptor closed (as some supervisors and cron set-ups start
// programs), the next file this program opens would take its number: the signal socket
// pair would then read the program's own output as a signal. /dev/null takes those
// places before anything else is opened.
void OpenNullOnClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = ::open("/dev/null", O_RDWR); // the lowest free number: fd
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

int Refuse(const QString& problem)
{
    Print(stderr, QStringLiteral("belvoran-flash: %1\n").arg(problem) + UsageLine());
    return ExitStatus::Usage;
}

// What will be sent: which part of the sent range the file fills (the rest is sent as
// erased bytes, 0xFF) and the sum that the device must answer with; and what the file
// holds outside that range, which is not sent (firmware linked at the wrong address).
QString LoadedLine(const QString& file, const THexFileToInt& image)
{
    const THexFileToInt::TWritten written = image.WrittenIn(P::FirstAddress, P::EndAddress);
    int sum = 0;
    for (int a = P::FirstAddress; a < P::EndAddress; ++a)
        sum = (sum + image.GetByte(a)) & 0xFF;
    const QString span =
        written.Count > 0 ? QString::asprintf(" (0x%04X-0x%04X)", written.Lowest, written.Highest) : QString();
    const std::string notSent = image.NotSentNotice();
    return QStringLiteral("Loaded %1: %2 of the %3 bytes sent (0x0200-0xF6FF) come from the file%4, sum %5%6\n")
        .arg(file)
        .arg(written.Count)
        .arg(P::ImageBytes)
        .arg(span)
        .arg(sum)
        .arg(notSent.empty() ? QString() : QStringLiteral("; ") + QString::fromStdString(notSent));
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

static int Run(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("belvoran-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BELVORAN_VERSION));
    // Qt's own list of the arguments loses every byte of a name that is not UTF-8.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << DecodeName(QByteArray(argv[i]));

    TFlashOptions options;
    QString problem;
    if (!ParseFlashOptions(arguments, options, problem))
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

    // Two names of one device (a link, another node of its number) are one device, and
    // naming it twice is bad usage.
    std::vector<TDeviceIdentity> devices;
    QSet<QString> seen;
    const QString file = ShownName(options.File);
    for (const QString& port : options.Ports) {
        QString identity;
        const QString device = ResolvePort(port, problem, identity);
        if (device.isEmpty())
            return Refuse(problem);
        if (seen.contains(identity))
            return Refuse(QStringLiteral("%1 is named twice (%2): one device takes one update at a time")
                              .arg(ShownName(port), ShownName(device)));
        seen.insert(identity);
        devices.push_back({ShownName(port), device, file});
    }

    auto image = std::make_shared<THexFileToInt>();
    try {
        image->LoadFile(EncodeName(options.File).toStdString());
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
        Print(human, LoadedLine(file, *image));

    TFlashRun run(std::move(devices), image, *view, options.Json, TickSpeedup());
    TTerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TTerminationSignals::Received, &run, &TFlashRun::Interrupt);
    QObject::connect(&run, &TFlashRun::Done, &app, [](int status) { QCoreApplication::exit(status); });
    run.Start();
    return QCoreApplication::exec();
}

int main(int argc, char* argv[])
{
    OpenNullOnClosedStandardDescriptors();
    // A reader of our output that goes away (`| head`) must not end the updates half-way:
    // the lines are lost (the status says so), the devices still get their image.
    std::signal(SIGPIPE, SIG_IGN);
    // After the devices are done, whatever the output could not say is said.
    return OutputStreams::Finish(Run(argc, argv));
}
