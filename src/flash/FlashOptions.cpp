/*
 * Turns the arguments after the program's name into a TFlashOptions, or into one sentence saying
 * why they are refused, and builds the help text. One static table feeds both the parser and the
 * help, so an option added there is accepted and listed at once, but it has an effect only when
 * ParseFlashOptions or ParseSerialOptions asks for it by its long name. Parsing is followed by a
 * fixed sequence of checks that ends at the first problem, with early exits for the commands that
 * flash nothing. Files and records are only named in the result; the caller opens them.
 */
#include "flash/FlashOptions.h"

#include <QCommandLineParser>


namespace {

// Every option, once: its names, its value's name, and its lines in the help text.
struct TOptionEntry {
    // OptionHelp shows only the first and the last name, so an entry holds one or two; a third
    // would be accepted by the parser but missing from the help.
    QStringList Names; // the short name first, when there is one
    // The parser takes an argument for an option only when this is not empty, so the text decides
    // the parsing as well as the help.
    QString Value;     // empty for a switch
    // At least one line, because OptionHelp takes the first one unasked. Lines are printed as they
    // stand and not wrapped again.
    QStringList Help;
};

// The order of the entries is the order of the help text.
const std::vector<TOptionEntry>& OptionTable()
{
    // Built at the first call and kept until the program ends, so the reference stays valid and
    // the parser and the help read the same entries.
    static const std::vector<TOptionEntry> table{
        {{"p", "port"},
         "PORT",
         {"the device's port: COM1 ... COM50 (the table of the window's Select",
          "Port: COM1-10 /dev/ttyS0-9, COM11-30 /dev/ttyUSB0-19, COM31-50",
          "/dev/ttyACM0-19) or any device path, such as /dev/serial/by-id/...",
          "(a path has a slash; a bare name other than COMn is refused, and",
          "so are this program's terminal and standard streams); on Windows",
          "any COMn, such as COM57, or \\\\.\\COMn;",
          "-pCOM19 and --port=COM19 work too; a network serial",
          "server by URL: rfc2217://HOST:PORT or socket://HOST:PORT"}},
        {{"list-ports"},
         {},
         {"the serial ports there are: COM number, device path, whether it is",
          "free or held (and by which program), the /dev/serial/by-path slot,",
          "the adapter's description, maker, serial number and VID:PID"}},
        {{"connect-timeout"},
         "SECONDS",
         {"give up the handshake after SECONDS and report \"no contact\"",
          "(default: 10 with several devices and in a station, so that a",
          "silent one holds no other; with one device the handshake's 1000",
          "tries, about 110 s); the progress line counts down"}},
        {{"q", "quiet"},
         {},
         {"no progress and no log lines; on standard error only each failed",
          "device's verdict (port, outcome, what to do), why a port could not",
          "be opened and where an interrupted update stopped"}},
        {{"v", "verbose"},
         {},
         {"not on a terminal: every log line of the window, a \"Sektor nnn OK\"",
          "for each block, instead of a progress line at every 10 %"}},
        {{"json"},
         {},
         {"one report per device on standard output, a JSON object per line",
          "(port, device, by_id, by_path, serial (the unit's number),",
          "adapter_serial, vid_pid, file, file_sha256, version, started,",
          "sum, received_checksum, outcome, status,",
          "blocks_sent, blocks_acknowledged, seconds, not_sent, message,",
          "next_step);",
          "the progress then goes to standard error"}},
        {{"log"},
         "FILE",
         {"append every device's JSON report to FILE (created if needed), one",
          "line each, whatever else is printed"}},
        {{"retry-failed"},
         "REPORT.jsonl",
         {"flash only the ports whose last report in REPORT.jsonl (a --log",
          "file, or saved --json output) was not OK"}},
        {{"allow-outside"},
         {},
         {"send the image of a file that has data outside 0x0200-0xF6FF,",
          "which the device never receives (without it such a file is",
          "refused, status 3: code linked at 0x0000 would lose its reset",
          "vector and start-up code)"}},
        {{"timestamps"},
         {},
         {"start every log line with the time (UTC); on by default when the",
          "output is not a terminal and several devices share it"}},
        {{"no-timestamps"}, {}, {"leave the time out of the log lines"}},
        {{"station"},
         {},
         {"production-line station: watch for devices matching the --port",
          "patterns (COM names, paths, shell patterns such as /dev/ttyUSB* or",
          "/dev/serial/by-path/*usb-0:1.*) and flash each one as it is plugged",
          "in, once per plug-in, until Ctrl-C, SIGTERM or SIGHUP"}},
        {{"fixture"},
         {},
         {"with --station: the adapters stay plugged in and the boards come",
          "and go behind them; a port whose board does not answer keeps",
          "calling (\"waiting for a board\"), each board that answers is a",
          "unit, and one that falls silent after its verdict frees the slot"}},
        {{"fixture-port"},
         "PATTERN",
         {"with --station: a port (or pattern) watched as --fixture watches,",
          "beside the --port ones that are flashed once per plug-in"}},
        {{"serial-at"},
         "ADDR",
         {"write each unit's own serial number into its image at ADDR (such",
          "as 0xF600, inside 0x0200-0xF6FF, where the HEX file has no data);",
          "the numbers come from the --record, each unit's its own"}},
        {{"serial-format"},
         "FMT",
         {"how the number is written: u16le, u16be, u32le (the default),",
          "u32be, u64le, u64be, or dec:N (N ASCII digits, zero-padded)"}},
        {{"serial-first"},
         "N",
         {"the counter's first number, where a record that holds none yet",
          "begins (default 1); after that the record goes on where it stands"}},
        {{"serial-step"}, "S", {"the counter goes up by S (default 1)"}},
        {{"serial-last"}, "N", {"the counter's last number: no unit starts after it"}},
        {{"serial-list"},
         "FILE",
         {"the numbers from FILE instead of a counter: one a line, each used",
          "once, in order (decimal, or hexadecimal with 0x)"}},
        {{"record"},
         "DB",
         {"the record of the units and their numbers: a SQLite file for one",
          "station, or postgresql://USER@HOST:PORT/DB shared by a line"}},
        {{"station-name"}, "NAME", {"this station's name in the record (default: the host's name)"}},
        {{"units"},
         "DB",
         {"list the record DB: a row per unit (number, state, verdict,",
          "station, port, file, times, attempts) and the totals; with --json",
          "JSON Lines, with --csv a spreadsheet"}},
        {{"csv"}, {}, {"with --units: comma-separated values"}},
        {{"h", "help"}, {}, {"this text"}},
        {{"version"}, {}, {"the program's version"}},
    };
    return table;
}

// "  -p, --port PORT  the device's port ...": the names, then the help from column 19
// (on a line of its own after names that leave no room).
QString OptionHelp()
{
    // Also the width of the name part: "  -p, --port PORT" has 17 characters and is padded to 19,
    // where its help begins.
    constexpr int HelpColumn = 19;
    QString text;
    for (const TOptionEntry& entry : OptionTable()) {
        // A first name of one character is the short one; an entry with a long name only gets six
        // blanks instead, as wide as "  -p, ", so the long names line up.
        const bool hasShort = entry.Names.first().size() == 1;
        QString head = hasShort ? QStringLiteral("  -%1, ").arg(entry.Names.first()) : QStringLiteral("      ");
        head += QStringLiteral("--") + entry.Names.last();
        if (!entry.Value.isEmpty())
            head += QLatin1Char(' ') + entry.Value;
        // A copy, as takeFirst below removes a line and the table is shared and const.
        QStringList lines = entry.Help;
        // Strictly less, so that at least one blank parts name and help: "      --list-ports" has
        // 18 characters and just fits, while "      --no-timestamps" has 21 and gets a line of its
        // own.
        if (head.size() < HelpColumn)
            text += head.leftJustified(HelpColumn) + lines.takeFirst() + QLatin1Char('\n');
        else
            text += head + QLatin1Char('\n');
        // What is left: all but the first line when that stands beside the name, otherwise all of
        // them.
        for (const QString& line : lines)
            text += QString(HelpColumn, QLatin1Char(' ')) + line + QLatin1Char('\n');
    }
    return text;
}

// A number of the counter's options: decimal or 0x hexadecimal, within the field.
bool CounterNumber(const QString& option, const QString& text, const TSerialField& field, quint64& number,
                   QString& problem)
{
    // The number goes straight into the caller's variable, so after a refusal for size it holds
    // the refused value; the caller must then give up the whole parse.
    if (!ParseSerialNumber(text, number)) {
        problem = QStringLiteral("%1 needs a number, such as 1000, not %2").arg(option, text);
        return false;
    }
    // The limit depends on the field's format, so --serial-format has to be in `field` before this
    // is called.
    if (number > field.Largest()) {
        problem = QStringLiteral("%1 %2 does not fit the serial number's format %3 (at most %4)")
                      .arg(option, text, field.FormatName())
                      .arg(field.Largest());
        return false;
    }
    return true;
}

// --serial-at and the options that go with it, and --record.
bool ParseSerialOptions(const QCommandLineParser& parser, TFlashOptions& options, QString& problem)
{
    const auto isSet = [&parser](const char* name) { return parser.isSet(QLatin1String(name)); };
    const auto value = [&parser](const char* name) { return parser.value(QLatin1String(name)); };
    options.Record = value("record");
    options.StationName = value("station-name");
    TSerialPlan& plan = options.Serial;
    // Without an address no unit gets a number. The options that would then do nothing are
    // refused, so a command that forgot --serial-at does not flash units without their numbers.
    if (!isSet("serial-at")) {
        // A new option that makes sense only with a serial number belongs in this list too;
        // otherwise it would be ignored silently when --serial-at is missing.
        for (const char* option : {"serial-format", "serial-first", "serial-step", "serial-last", "serial-list"})
            if (isSet(option)) {
                problem = QStringLiteral("--%1 needs --serial-at: where the number goes").arg(QLatin1String(option));
                return false;
            }
        if (isSet("record")) {
            problem = QStringLiteral("--record keeps the units' serial numbers: give --serial-at too");
            return false;
        }
        return true;
    }
    if (!ParseSerialAddress(value("serial-at"), plan.Field.Address, problem))
        return false;
    // The format comes before the counter's numbers, because CounterNumber and the last check
    // below measure them against it. Not given, the field keeps its default format.
    if (isSet("serial-format") && !ParseSerialFormat(value("serial-format"), plan.Field, problem))
        return false;
    if (!isSet("record")) {
        problem = QStringLiteral("--serial-at needs --record DB: the numbers come from the record, so that no two "
                                 "units get one (a SQLite file, or postgresql://USER@HOST:PORT/DB)");
        return false;
    }
    // "--record=" counts as set but has an empty value, so it passes the test above and is caught
    // here.
    if (options.Record.isEmpty()) {
        problem = QStringLiteral("--record needs a SQLite file or postgresql://USER@HOST:PORT/DB");
        return false;
    }
    // The numbers come either from a list or from a counter. With a list this returns before the
    // counter's checks, and only the file's name is kept: its numbers are read and checked once
    // the run starts.
    if (isSet("serial-list")) {
        // Every option of the counter must be named here, or it would be dropped without a word
        // beside --serial-list.
        for (const char* option : {"serial-first", "serial-step", "serial-last"})
            if (isSet(option)) {
                problem = QStringLiteral("--serial-list gives the numbers; --%1 is for the counter").arg(QLatin1String(option));
                return false;
            }
        plan.ListFile = value("serial-list");
        return true;
    }
    if (isSet("serial-first") && !CounterNumber("--serial-first", value("serial-first"), plan.Field, plan.First, problem))
        return false;
    if (isSet("serial-step")) {
        // A step of 0 would leave the counter on one number for every unit.
        if (!ParseSerialNumber(value("serial-step"), plan.Step) || plan.Step == 0) {
            problem = QStringLiteral("--serial-step needs a number above 0, not %1").arg(value("serial-step"));
            return false;
        }
    }
    if (isSet("serial-last")) {
        // Read into a local first, so that the plan gets a last number only after both checks have
        // passed.
        quint64 last = 0;
        if (!CounterNumber("--serial-last", value("serial-last"), plan.Field, last, problem))
            return false;
        // plan.First is final by now, given or default. With --serial-first 1000, a last number of
        // 999 is refused and 1000 is accepted: a range of one number.
        if (last < plan.First) {
            problem = QStringLiteral("--serial-last %1 is below the first number %2").arg(last).arg(plan.First);
            return false;
        }
        plan.Last = last;
    }
    // A number given with --serial-first has already passed this test in CounterNumber; here the
    // default first number is held to the same limit.
    if (plan.First > plan.Field.Largest()) {
        problem = QStringLiteral("--serial-first %1 does not fit the serial number's format %2 (at most %3)")
                      .arg(plan.First)
                      .arg(plan.Field.FormatName())
                      .arg(plan.Field.Largest());
        return false;
    }
    return true;
}

} // namespace

// On false, `options` is only partly filled and not to be used. The order of the checks decides
// which problem is reported: --help together with --quiet and --verbose is still refused, as that
// contradiction is found before the return for the help.
bool ParseFlashOptions(const QStringList& arguments, TFlashOptions& options, QString& problem)
{
    // Qt's parser takes -pCOM19, -p COM19, --port COM19 and --port=COM19 alike, and "--".
    QCommandLineParser parser;
    // A single dash starts short options, so -qpCOM19 is -q and -p COM19. A long name with one
    // dash is read the same way: "-port COM19" means the port "ort" and a file named COM19.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // The description stays empty because the help text comes from OptionHelp, not from Qt's
    // parser.
    for (const TOptionEntry& entry : OptionTable())
        parser.addOption(QCommandLineOption(entry.Names, {}, entry.Value));
    // Qt skips the first element as the program's name, so one is put in front; without it the
    // first real argument would be lost. parse() leaves the error to the caller, where process()
    // would print it and end the program itself.
    if (!parser.parse(QStringList{QStringLiteral("belvoran-flash")} + arguments)) {
        problem = parser.errorText();
        // Matches Qt's English wording, as when --port is the last argument. Should the wording
        // differ, the user simply gets Qt's own message.
        if (problem.startsWith(QLatin1String("Missing value after '")) &&
            (problem.contains(QLatin1String("'-p'")) || problem.contains(QLatin1String("'--port'"))))
            problem = QStringLiteral("--port needs a port, such as COM30 or /dev/ttyUSB0");
        return false;
    }
    // The parser knows both names of an option as one, so asking for "quiet" also finds -q.
    const auto isSet = [&parser](const char* name) { return parser.isSet(QLatin1String(name)); };
    const auto value = [&parser](const char* name) { return parser.value(QLatin1String(name)); };
    options.Help = isSet("help");
    options.Version = isSet("version");
    options.ListPorts = isSet("list-ports");
    options.Json = isSet("json");
    options.Quiet = isSet("quiet");
    options.Verbose = isSet("verbose");
    if (options.Quiet && options.Verbose) {
        problem = QStringLiteral("give --quiet or --verbose, not both");
        return false;
    }
    options.Station = isSet("station");
    options.AllowOutside = isSet("allow-outside");
    options.Ports = parser.values(QStringLiteral("port"));
    options.FixturePorts = parser.values(QStringLiteral("fixture-port"));
    // Tested before the lists are merged below, while FixturePorts still holds only what
    // --fixture-port gave.
    if ((isSet("fixture") || !options.FixturePorts.isEmpty()) && !options.Station) {
        problem = QStringLiteral("--fixture and --fixture-port are for a station: give --station");
        return false;
    }
    // This must come before the loop below adds to Ports. With --station --fixture --port A
    // --fixture-port B, FixturePorts becomes B, A and Ports becomes A, B; without --fixture,
    // FixturePorts stays B.
    if (isSet("fixture"))
        options.FixturePorts += options.Ports;
    // Each fixture port is also a watched port, so --fixture-port alone is enough for the
    // station's check for ports further down. The comparison is by text: one pattern given both
    // ways is watched once.
    for (const QString& port : parser.values(QStringLiteral("fixture-port")))
        if (!options.Ports.contains(port))
            options.Ports << port;
    // An option not given yields an empty string, which the program takes as not asked for;
    // "--log=" therefore means no log.
    options.LogFile = value("log");
    options.RetryFailed = value("retry-failed");
    if (isSet("timestamps") && isSet("no-timestamps")) {
        problem = QStringLiteral("give --timestamps or --no-timestamps, not both");
        return false;
    }
    // With neither switch the value stays Auto, and TimestampsFor decides by the number of devices
    // and station mode.
    if (isSet("timestamps"))
        options.Timestamps = TFlashOptions::TTimestamps::On;
    if (isSet("no-timestamps"))
        options.Timestamps = TFlashOptions::TTimestamps::Off;
    if (isSet("connect-timeout")) {
        bool ok = false;
        options.ConnectTimeoutSeconds = value("connect-timeout").toDouble(&ok);
        // SettingsFor later turns the seconds into whole milliseconds: 2.5 becomes 2500, and the
        // upper limit of 1e6 becomes 1e9. Zero and below are refused because a value below 0
        // stands for "not given", which is also the default.
        if (!ok || options.ConnectTimeoutSeconds <= 0 || options.ConnectTimeoutSeconds > 1e6) {
            problem = QStringLiteral("--connect-timeout needs a number of seconds above 0, such as 5");
            return false;
        }
    }
    // Whatever belongs to no option, and everything after "--". Needed here already, since --units
    // and --list-ports refuse files.
    const QStringList files = parser.positionalArguments();

    // Leaves before the checks for ports and a file, so that --help and --version work alone.
    if (options.Help || options.Version)
        return true;
    options.Units = value("units");
    options.Csv = isSet("csv");
    // Asks whether the option is set, not whether it has a value, so "--units=" is refused here
    // instead of going on as a flashing run. The serial options are tested by hand because this
    // branch returns before ParseSerialOptions.
    if (isSet("units")) {
        if (options.Units.isEmpty() || !files.isEmpty() || !options.Ports.isEmpty() || isSet("serial-at") ||
            isSet("record")) {
            problem = QStringLiteral("--units DB lists the record DB: it takes no port, no file and no --record");
            return false;
        }
        if (options.Csv && options.Json) {
            problem = QStringLiteral("give --json or --csv, not both");
            return false;
        }
        return true;
    }
    if (options.Csv) {
        problem = QStringLiteral("--csv is for --units DB");
        return false;
    }
    // Runs before the branch for --list-ports, so a wrong combination of serial options is refused
    // there as well.
    if (!ParseSerialOptions(parser, options, problem))
        return false;
    if (options.ListPorts) {
        if (!files.isEmpty() || !options.Ports.isEmpty()) {
            problem = QStringLiteral("--list-ports takes no port and no file");
            return false;
        }
        return true;
    }
    // "--port=" leaves an empty entry in the list, which makes the list itself not empty; the
    // isEmpty checks below would let it through.
    for (const QString& p : options.Ports)
        if (p.isEmpty()) {
            problem = QStringLiteral("--port needs a port, such as COM30 or /dev/ttyUSB0");
            return false;
        }
    if (options.Station && !options.RetryFailed.isEmpty()) {
        problem = QStringLiteral("--station flashes what is plugged in; --retry-failed is for a run over named ports");
        return false;
    }
    if (options.Station && options.Ports.isEmpty()) {
        problem = QStringLiteral("--station needs the ports to watch: --port PATTERN, such as /dev/ttyUSB*");
        return false;
    }
    // True although File is empty: the caller must answer this case before it loads anything.
    // Placed before the count of files, so that a bare command gets the list of ports and not a
    // complaint about a missing HEX file. A station without ports was refused just above.
    if (options.Ports.isEmpty() && options.RetryFailed.isEmpty())
        return true; // answered with the list of ports
    // Also catches a pattern the shell expanded: --port /dev/ttyUSB* fw.hex with two adapters
    // arrives as the port /dev/ttyUSB0 and two files, /dev/ttyUSB1 and fw.hex. Patterns therefore
    // need quotes.
    if (files.size() != 1) {
        problem = files.isEmpty() ? QStringLiteral("no HEX file given") : QStringLiteral("give one HEX file only");
        return false;
    }
    options.File = files.first();
    return true;
}

// Several lines despite the name, ending with a line break. It is printed after a refusal and also
// opens the help text, so a new form of the command is added only here.
QString UsageLine()
{
    return QStringLiteral("usage: belvoran-flash --port PORT [--port PORT ...] [options] FILE.hex\n"
                          "       belvoran-flash --station --port PATTERN [--port PATTERN ...] [options] FILE.hex\n"
                          "       belvoran-flash --retry-failed REPORT.jsonl [options] FILE.hex\n"
                          "       belvoran-flash --units DB [--json | --csv]\n"
                          "       belvoran-flash --list-ports | --help | --version\n");
}

// The raw string begins with a line break, which makes the blank line after the usage. arg()
// applies to that string alone and replaces its %1 in one pass, so the "10 %" in the options' help
// is left as it is. The exit statuses and the address range are plain text here and have to be
// changed along with the code that defines them.
QString HelpText()
{
    return UsageLine() + QStringLiteral(R"(
Puts the firmware of an Intel HEX file into Belvoran devices over their serial lines,
as the Belvoran Update window does, without a window. With several --port options the
same image goes into all those devices at the same time, each at its own line's pace;
one device failing does not stop the others.

%1
On a terminal each device has a live progress line fitted to the terminal's width;
with more devices than rows, each verdict is printed as a line of its own and only the
running devices keep a live line. Otherwise the window's log lines are printed, one per
line, prefixed with the port when there are several devices, with a progress line at
every 10 % in place of the 489 "Sektor nnn OK" lines (--verbose gives them). At the end
of a run of several devices, a summary: one line per device and the totals. Ctrl-C,
SIGTERM or SIGHUP stop every update at once: nothing more is sent, the ports are closed,
and each device's state is printed.

Exit status:
  0    every device ended with "Prüfsumme OK"
  1    an unexpected failure of the program, or its output could not be written
       (a full disk, a closed pipe); the devices' updates still ran to their end
  2    bad usage, or no --port given (then the ports there are are listed)
  3    the HEX file cannot be read or is refused (also when it has data outside
       0x0200-0xF6FF, unless --allow-outside); nothing was sent
  4    a port could not be opened (missing, held by another program, no permission)
  5    a device did not answer the handshake ("TimeOut, keine Verbindung"), or is
       still in an earlier update (the message says so)
  6    a block was not acknowledged ("Sektor nnn FEHLER") by a device still there,
       or it answered out of turn
  7    the device's checksum was wrong or did not come ("Prüfsumme Fehler")
  8    several devices failed, not all in the same way (see each device's lines)
  9    a device went away during its update (unplugged, line hung up)
  130  interrupted by Ctrl-C, SIGTERM or SIGHUP
When every failing device failed in the same way, the status is that failure's;
devices that succeeded do not change it. An interrupted run ends with 130 whatever
the devices did. A station ends with 0 when every unit it flashed was OK, with 130 when
it was stopped in the middle of an update, and otherwise as a run of those units would.
)").arg(OptionHelp());
}
