#include "flash/FlashProgram.h"

#include "flash/ExitStatus.h"
#include "flash/FlashOptions.h"
#include "flash/FlashRun.h"
#include "flash/LogView.h"
#include "flash/PortLookup.h"
#include "flash/ProcessStart.h"
#include "flash/ProgressView.h"
#include "flash/ReportLog.h"
#include "flash/ReportSinks.h"
#include "flash/UnitListing.h"
#include "flash/UnitNumbering.h"
#include "flash/Station.h"
#include "flash/Summary.h"
#include "flash/TerminalRows.h"
#include "flash/OutputStreams.h"
#include "flash/WindowSizeSignal.h"
#include "ComPort/NameBytes.h"
#include "ComPort/PortProbe.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "ProductionRecord/UnitNumbers.h"
#include "TerminationSignals/TerminationSignals.h"
#include "UpdateEngine/NextSteps.h"
#include "UpdateEngine/Protocol.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSysInfo>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

namespace P = BelvoranProtocol;

namespace {

void Print(std::FILE* stream, const QString& text) { OutputStreams::Write(stream, text.toUtf8()); }

// One line of the program's own about something from outside (a name, a message that
// quotes one): it stays one line.
void PrintLine(std::FILE* stream, const QString& line) { Print(stream, Printable(line) + QLatin1Char('\n')); }

int Refuse(const QString& problem)
{
    PrintLine(stderr, QStringLiteral("belvoran-flash: %1").arg(problem));
    Print(stderr, UsageLine());
    return ExitStatus::Usage;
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

QString LoadedLine(const QString& file, const THexFileToInt& image)
{
    const THexFileToInt::TWritten written = image.WrittenIn(P::FirstAddress, P::EndAddress);
    int sum = 0;
    for (int a = P::FirstAddress; a < P::EndAddress; ++a)
        sum = (sum + image.GetByte(a)) & 0xFF;
    const QString span =
        written.Count > 0 ? QString::asprintf(" (0x%04X-0x%04X)", written.Lowest, written.Highest) : QString();
    // What the file holds outside that range is not sent (firmware linked at the wrong address).
    const std::string notSent = image.NotSentNotice();
    return QStringLiteral("Loaded %1: %2 of the %3 bytes sent (0x0200-0xF6FF) come from the file%4, sum %5%6\n")
        .arg(Printable(file))
        .arg(written.Count)
        .arg(P::ImageBytes)
        .arg(span)
        .arg(sum)
        .arg(notSent.empty() ? QString() : QStringLiteral("; ") + QString::fromStdString(notSent));
}

namespace {

// What a file with data outside the sent range is refused with, and what to do.
QString OutsideProblem(const QString& file, const THexFileToInt& image)
{
    return QStringLiteral("%1: %2").arg(Printable(file), QString::fromStdString(image.NotSentNotice()));
}

QString OutsideNextStep(const THexFileToInt& image)
{
    const bool below = image.NotSent().Below.Count > 0;
    return NextSteps::DataOutsideSentRange(below) + QStringLiteral(", or pass --allow-outside to send the image without them");
}

// How long a device of several (and a station's unit) is given to answer the handshake
// unless --connect-timeout says: a silent one is then "no contact" on its own, not
// "flashing 0 %" for the handshake's 110 s.
constexpr double SeveralDevicesConnectSeconds = 10;

// How long results that wait for the record are tried at the end of a run.
constexpr int RecordWaitAtEndMs = 60000;

// What the program answers without flashing anything: the help, the version, the
// ports; and the ports when none was given. Empty when there is something to flash.
std::optional<int> AnswerWithoutFlashing(const TFlashOptions& options)
{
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
    if (!options.Units.isEmpty())
        return ListUnits(options.Units, options.Json  ? TUnitListing::Json
                                        : options.Csv ? TUnitListing::Csv
                                                      : TUnitListing::Rows);
    if (options.Ports.isEmpty() && options.RetryFailed.isEmpty()) {
        Print(stderr, QStringLiteral("belvoran-flash: no --port given. The serial ports there are:\n") +
                          PortListing(ListSerialPorts()) + UsageLine());
        return ExitStatus::Usage;
    }
    return std::nullopt;
}

// The ports to flash: as given, or with --retry-failed those whose last report failed
// (of them, only the ones named with --port too, when there are). Empty with `status`
// set when there is nothing to flash.
QStringList PortsToFlash(const TFlashOptions& options, int& status)
{
    if (options.RetryFailed.isEmpty())
        return options.Ports;
    // A report file is a plain file: a FIFO would hang the program, /dev/zero fill its memory.
    const QString earlierPath = QFile::decodeName(EncodeName(options.RetryFailed));
    const QFileInfo earlierInfo(earlierPath);
    if (earlierInfo.exists() && !earlierInfo.isFile()) {
        status = Refuse(QStringLiteral("cannot read %1: not a regular file").arg(options.RetryFailed));
        return {};
    }
    QFile earlier(earlierPath);
    if (!earlier.open(QIODevice::ReadOnly)) {
        status = Refuse(QStringLiteral("cannot read %1: %2").arg(options.RetryFailed, earlier.errorString()));
        return {};
    }
    QStringList ports;
    for (const QString& port : PortsToRetry(earlier.readAll()))
        if (options.Ports.isEmpty() || options.Ports.contains(port))
            ports << port;
    if (ports.isEmpty()) {
        PrintLine(stderr, QStringLiteral("belvoran-flash: nothing to retry: no port's last report in %1 failed")
                              .arg(options.RetryFailed));
        status = ExitStatus::Success;
    }
    return ports;
}

// The devices behind the ports. Two names of one device (a link, another node of its
// number) are one device, and naming it twice is bad usage; a port that does not exist
// is a device that ends before its update begins.
bool DevicesOf(const QStringList& ports, std::vector<TRunDevice>& devices, QString& problem)
{
    QSet<QString> seen;
    TSystemAdapters adapters; // one look for all the ports
    for (const QString& port : ports) {
        bool missing = false;
        QString identity;
        const QString device = ResolvePort(port, problem, identity, &missing);
        if (device.isEmpty())
            return false;
        if (seen.contains(identity)) {
            problem = QStringLiteral("%1 is named twice (%2): one device takes one update at a time")
                          .arg(ShownName(port), ShownName(device));
            return false;
        }
        seen.insert(identity);
        TRunDevice run;
        run.Device = IdentifyDevice(ShownName(port), device, adapters);
        if (missing) {
            TDeviceResult result;
            result.Kind = TDeviceResult::TKind::PortNotOpened;
            // (Windows shows "\\.\COM57" as COM57, which is the port's own name.)
            const QString shown = ShownName(ShownPortPath(device));
            result.Message = ShownPortPath(device) != device && shown.compare(ShownName(port), Qt::CaseInsensitive) == 0
                                 ? QStringLiteral("no such serial port %1").arg(shown)
                                 : QStringLiteral("no such serial device %1 (tried for %2)").arg(shown, ShownName(port));
            result.Advice = NextSteps::PortMissing() + QStringLiteral(" (belvoran-flash --list-ports shows the ports there are)");
            run.EndedBefore = result;
        }
        devices.push_back(run);
    }
    return true;
}

// The file is not sent: said on standard error with what to do, and a pipeline that
// reads the reports gets one for each device all the same.
void RefuseFile(const QString& why, const QString& nextStep, const std::vector<TRunDevice>& devices,
                const TReportSinks& report)
{
    PrintLine(stderr, QStringLiteral("belvoran-flash: %1").arg(nextStep.isEmpty() ? why : why + QStringLiteral("; ") + nextStep));
    TDeviceResult refused;
    refused.Kind = TDeviceResult::TKind::FileRefused;
    refused.Message = why;
    refused.Advice = nextStep;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const TRunDevice& device : devices)
        report({device.Device, refused, now});
}

// The HEX file read into the image, and the hash of the bytes that were parsed and are
// sent; null when it is refused, which is said, and each device still gets its report.
std::shared_ptr<THexFileToInt> LoadImage(const QString& path, const std::vector<TRunDevice>& devices,
                                         const TReportSinks& report, QString& sha256)
{
    auto image = std::make_shared<THexFileToInt>();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    try {
        // One reading, which refuses anything but a regular file before its first byte.
        image->LoadFile(EncodeName(path).toStdString(), [&hash](std::string_view bytes) {
            hash.addData(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
        });
        sha256 = QString::fromLatin1(hash.result().toHex());
        return image;
    } catch (const std::exception& e) { // EFOpenError, EHexFormatError, out of memory
        RefuseFile(QString::fromLocal8Bit(e.what()), QString(), devices, report);
        return nullptr;
    }
}

// A file with data where the device never receives it (code linked at 0x0000, whose
// reset vector and start-up code would never arrive) is refused before a byte is sent,
// unless --allow-outside says the file knowingly carries more. False when it is refused.
bool AcceptOutside(const QString& file, const THexFileToInt& image, bool allowOutside, const std::vector<TRunDevice>& devices,
                   const TReportSinks& report)
{
    if (allowOutside || image.NotSent().Count() == 0)
        return true;
    RefuseFile(OutsideProblem(file, image), OutsideNextStep(image), devices, report);
    return false;
}

// The handshake's limit: --connect-timeout, or 10 s where several devices share the
// run; one device alone keeps the handshake's 1000 tries. Below 0: the tries alone.
double ConnectSeconds(const TFlashOptions& options, std::size_t devices)
{
    if (options.ConnectTimeoutSeconds > 0)
        return options.ConnectTimeoutSeconds;
    return options.Station || devices > 1 ? SeveralDevicesConnectSeconds : -1;
}

TJobSettings SettingsFor(double connectSeconds)
{
    TJobSettings settings;
    settings.TickSpeedup = TickSpeedup();
    if (connectSeconds > 0)
        settings.HandshakeLimitMs = qint64(connectSeconds * 1000);
    return settings;
}

// The log is closed (synced) at the end; one that could not be written is said, and a
// run that was otherwise OK ends with status 1.
int ClosingLog(TReportLog& log, int status)
{
    if (log.Close())
        return status;
    PrintLine(stderr, QStringLiteral("belvoran-flash: %1").arg(log.Problem()));
    return status == ExitStatus::Success ? ExitStatus::InternalError : status;
}

// What waits for the record at the end is given some time to be written (a server being
// restarted); what cannot be written then is said, and the run ends with status 1.
int ClosingRecord(TUnitNumbers* numbers, const TReportLog& log, int status)
{
    if (!numbers || numbers->Flush(RecordWaitAtEndMs))
        return status;
    PrintLine(stderr, QStringLiteral("belvoran-flash: %1 result%2 could not be written to the record %3 (%4)%5")
                          .arg(numbers->Waiting())
                          .arg(numbers->Waiting() == 1 ? "" : "s", numbers->Record().Name(),
                               numbers->Record().LastProblem(),
                               log.IsOpen() ? QStringLiteral("; they are in the --log file") : QString()));
    return status == ExitStatus::Success ? ExitStatus::InternalError : status;
}

// Until Ctrl-C, SIGTERM or SIGHUP: the station watches the patterns and flashes every unit.
int RunStation(const QStringList& patterns, std::shared_ptr<const THexFileToInt> image, const TFlashOptions& options,
               const TReportSinks& report, std::FILE* human, TUnitNumbers* numbers, const TRunFacts& facts)
{
    const bool onTerminal = TerminalRows::IsLiveTerminal(human);
    TTerminationSignals terminationSignals;
    TStation station(patterns, std::move(image), SettingsFor(ConnectSeconds(options, 0)), report, human,
                     options.Quiet, options.TimestampsFor(2) && !onTerminal);
    if (numbers)
        station.SetNumbers(numbers, facts);
    QObject::connect(&terminationSignals, &TTerminationSignals::Received, &station, &TStation::Stop);
    QObject::connect(&station, &TStation::Done, qApp, [](int status) { QCoreApplication::exit(status); });
    TWindowSizeSignal resizes;
    QObject::connect(&resizes, &TWindowSizeSignal::Resized, &station, &TStation::Resized);
    report.SetNotice([&station](const QString& line) { station.Notice(line); });
    station.SetFixtures(options.FixturePorts);
    station.WatchImageFile(QFile::decodeName(EncodeName(options.File)), facts.File, facts.FileSha256);
    QString problem;
    if (!station.Start(problem))
        return Refuse(problem);
    return QCoreApplication::exec();
}

// Each unit's number from the record, written into its own copy of the image; a unit
// that gets none (the numbers ran out, the record cannot be reached) ends before its
// update begins, and says why. A unit retried (--retry-failed) gets its own number again.
void NumberDevices(std::vector<TRunDevice>& devices, const THexFileToInt& image, TUnitNumbers& numbers,
                   const TRunFacts& facts, const QMap<QString, QString>& earlier)
{
    for (TRunDevice& device : devices) {
        if (device.EndedBefore)
            continue;
        const TTakenNumber taken = numbers.Take(device.Device, facts, earlier.value(device.Device.Port));
        if (taken.Kind != TTakenNumber::TKind::Taken) {
            TDeviceResult result;
            result.Kind = TDeviceResult::TKind::NoNumber;
            result.Message = QStringLiteral("not flashed: no serial number for it: %1").arg(taken.Problem);
            device.EndedBefore = result;
            continue;
        }
        GiveNumber(device, taken, numbers, image);
    }
}

// The image into every device at once; the summary after several.
int RunDevices(std::vector<TRunDevice> devices, std::shared_ptr<const THexFileToInt> image,
               const TFlashOptions& options, const TReportSinks& report, std::FILE* human)
{
    const double connectSeconds = ConnectSeconds(options, devices.size());
    TTerminationSignals terminationSignals;
    TWindowSizeSignal resizes;
    std::unique_ptr<TFlashView> view;
    if (options.Quiet) {
        view = std::make_unique<TQuietView>();
    } else if (TerminalRows::IsLiveTerminal(human)) {
        // The countdown of the handshake: its limit, or its 1000 tries of two ticks.
        auto progress = std::make_unique<TProgressView>(
            human, connectSeconds > 0 ? connectSeconds : P::HandshakeTries * 2.0 * P::TickMs / 1000);
        QObject::connect(&resizes, &TWindowSizeSignal::Resized, &resizes, [view = progress.get()] { view->Resized(); });
        view = std::move(progress);
    } else {
        view = std::make_unique<TLogView>(human, options.TimestampsFor(static_cast<int>(devices.size())),
                                          options.Verbose ? TLogView::TDetail::EveryBlock : TLogView::TDetail::Brief);
    }
    report.SetNotice([&view](const QString& line) { view->Notice(line); });

    TFlashRun run(std::move(devices), std::move(image), *view, SettingsFor(connectSeconds), report);
    QObject::connect(&terminationSignals, &TTerminationSignals::Received, &run, &TFlashRun::Interrupt);
    QObject::connect(&run, &TFlashRun::Done, qApp, [](int status) { QCoreApplication::exit(status); });
    run.Start();
    const int status = QCoreApplication::exec();
    if (!options.Quiet && run.Reports().size() > 1)
        for (const QString& line : SummaryLines(run.Reports()))
            TFlashView::WriteLine(human, line);
    return status;
}

int Run(int argc, char* argv[])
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
    if (const std::optional<int> answered = AnswerWithoutFlashing(options))
        return *answered;
    int status = ExitStatus::Success;
    const QStringList ports = PortsToFlash(options, status);
    if (ports.isEmpty())
        return status;

    const QString file = ShownName(options.File);
    // The hash is set once the file is loaded: of the bytes that were parsed and are sent.
    TRunFacts facts{file, QString(), QCoreApplication::applicationVersion()};
    TReportLog log;
    if (!options.LogFile.isEmpty() && !log.Open(options.LogFile, problem))
        return Refuse(problem);
    std::unique_ptr<TUnitNumbers> numbers;
    if (options.Serial.Enabled()) {
        std::unique_ptr<TUnitRecord> record = MakeUnitRecord(options.Record, problem);
        if (!record)
            return ClosingLog(log, Refuse(problem));
        const QString station = options.StationName.isEmpty() ? QSysInfo::machineHostName() : options.StationName;
        numbers = std::make_unique<TUnitNumbers>(std::move(record), options.Serial, station);
    }
    const TReportSinks report(facts, options.Json, log, numbers.get());

    std::vector<TRunDevice> devices; // a station finds its own
    if (!options.Station && !DevicesOf(ports, devices, problem))
        return Refuse(problem);
    const std::shared_ptr<THexFileToInt> image = LoadImage(options.File, devices, report, facts.FileSha256);
    if (!image) // the status stays the file's: that is what the run failed on
        return ClosingLog(log, ExitStatus::FileRefused);
    facts.Image = image.get(); // the reports name what lies outside the sent range
    if (!AcceptOutside(file, *image, options.AllowOutside, devices, report))
        return ClosingLog(log, ExitStatus::FileRefused);
    if (numbers) {
        // The field and the list are checked against the file before a byte is sent.
        if (options.Serial.FromList() && !LoadSerialList(options.Serial.ListFile, numbers->MutablePlan(), problem))
            return ClosingLog(log, Refuse(problem));
        problem = SerialFieldProblem(options.Serial.Field, *image);
        if (!problem.isEmpty())
            return ClosingLog(log, Refuse(problem));
    }

    // With --json the reports own standard output, and the progress goes to standard error.
    std::FILE* human = options.Json ? stderr : stdout;
    if (!options.Quiet)
        Print(human, LoadedLine(file, *image));
    if (numbers) {
        if (!numbers->Record().Open(numbers->Station(), problem)) {
            PrintLine(stderr, QStringLiteral("belvoran-flash: the record cannot be used: %1; nothing was flashed").arg(problem));
            // A pipeline that reads the reports gets one for each device all the same.
            TDeviceResult unnumbered;
            unnumbered.Kind = TDeviceResult::TKind::NoNumber;
            unnumbered.Message = QStringLiteral("not flashed: the record cannot be used: %1").arg(problem);
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const TRunDevice& device : devices)
                report({device.Device, device.EndedBefore ? *device.EndedBefore : unnumbered, now});
            return ClosingLog(log, ExitStatus::InternalError);
        }
        for (const QString& line : numbers->Record().Recovered())
            PrintLine(stderr, QStringLiteral("belvoran-flash: %1: %2").arg(numbers->Record().Name(), line));
        if (!options.Station) {
            QMap<QString, QString> earlier;
            if (!options.RetryFailed.isEmpty()) {
                QFile retried(QFile::decodeName(EncodeName(options.RetryFailed)));
                if (retried.open(QIODevice::ReadOnly))
                    earlier = UnitNumbersOf(retried.readAll());
            }
            NumberDevices(devices, *image, *numbers, facts, earlier);
        }
    }
    status = options.Station ? RunStation(ports, image, options, report, human, numbers.get(), facts)
                             : RunDevices(std::move(devices), image, options, report, human);
    // The view that took the notices is gone: what the record says at the end goes to standard error.
    report.SetNotice([](const QString& line) { PrintLine(stderr, line); });
    return ClosingLog(log, ClosingRecord(numbers.get(), log, status));
}

} // namespace

int RunFlashProgram(int argc, char* argv[])
{
    PrepareStandardStreams();
    // After the devices are done, whatever the output could not say is said.
    return OutputStreams::Finish(Run(argc, argv));
}
