#include "FlashOptions.h"

bool ParseFlashOptions(const QStringList& arguments, TFlashOptions& options, QString& problem)
{
    QStringList files;
    bool optionsEnd = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (optionsEnd || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            files << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnd = true;
        } else if (arg == QLatin1String("--port") || arg == QLatin1String("-p")) {
            if (i + 1 >= arguments.size()) {
                problem = QStringLiteral("%1 needs a port, such as COM30 or /dev/ttyUSB0").arg(arg);
                return false;
            }
            options.Ports << arguments[++i];
        } else if (arg.startsWith(QLatin1String("--port="))) {
            options.Ports << arg.mid(7);
        } else if (arg == QLatin1String("--list-ports")) {
            options.ListPorts = true;
        } else if (arg == QLatin1String("--json")) {
            options.Json = true;
        } else if (arg == QLatin1String("--quiet") || arg == QLatin1String("-q")) {
            options.Quiet = true;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            options.Help = true;
        } else if (arg == QLatin1String("--version")) {
            options.Version = true;
        } else {
            problem = QStringLiteral("unknown option %1").arg(arg);
            return false;
        }
    }
    if (options.Help || options.Version)
        return true;
    if (options.ListPorts) {
        if (!files.isEmpty() || !options.Ports.isEmpty()) {
            problem = QStringLiteral("--list-ports takes no port and no file");
            return false;
        }
        return true;
    }
    if (options.Ports.isEmpty())
        return true; // answered with the list of ports
    for (const QString& port : options.Ports)
        if (port.isEmpty()) {
            problem = QStringLiteral("--port needs a port, such as COM30 or /dev/ttyUSB0");
            return false;
        }
    if (files.size() != 1) {
        problem = files.isEmpty() ? QStringLiteral("no HEX file given") : QStringLiteral("give one HEX file only");
        return false;
    }
    options.File = files.first();
    return true;
}

QString UsageLine()
{
    return QStringLiteral("usage: belvoran-flash --port PORT [--port PORT ...] [--json] [--quiet] FILE.hex\n"
                          "       belvoran-flash --list-ports | --help | --version\n");
}

QString HelpText()
{
    return UsageLine() + QStringLiteral(R"(
Puts the firmware of an Intel HEX file into Belvoran devices over their serial lines,
as the Belvoran Update window does, without a window. With several --port options the
same image goes into all those devices at the same time, each at its own line's pace;
one device failing does not stop the others.

  -p, --port PORT  the device's port: COM1 ... COM50 (the table of the window's Select
                   Port: COM1-10 /dev/ttyS0-9, COM11-30 /dev/ttyUSB0-19, COM31-50
                   /dev/ttyACM0-19) or any device path, such as /dev/serial/by-id/...
                   (a path has a slash; a bare name other than COMn is refused, and
                   so are this program's terminal and standard streams)
      --list-ports the serial ports there are: COM number, device path, whether it is
                   free or held (and by which program), the adapter's description,
                   maker, serial number and VID:PID
  -q, --quiet      no progress and no log lines; only why a port could not be opened
                   and where an interrupted update stopped, on standard error
      --json       one report per device on standard output, a JSON object per line
                   (port, device, file, sum, outcome, status, blocks_acknowledged,
                   seconds, not_sent, message); the progress then goes to standard
                   error
  -h, --help       this text
      --version    the program's version

On a terminal each device has a live progress line; otherwise the window's log lines
are printed, one per line, prefixed with the port when there are several devices.
Ctrl-C, SIGTERM or SIGHUP stop every update at once: nothing more is sent, the ports
are closed, and each device's state is printed.

Exit status:
  0    every device ended with "Prüfsumme OK"
  1    an unexpected failure of the program, or its output could not be written
       (a full disk, a closed pipe); the devices' updates still ran to their end
  2    bad usage, or no --port given (then the ports there are are listed)
  3    the HEX file cannot be read or is refused; nothing was sent
  4    a port could not be opened (missing, held by another program, no permission)
  5    a device did not answer the handshake ("TimeOut, keine Verbindung")
  6    a block was not acknowledged ("Sektor nnn FEHLER")
  7    the device's checksum was wrong or did not come ("Prüfsumme Fehler")
  8    several devices failed, not all in the same way (see each device's lines)
  130  interrupted by Ctrl-C, SIGTERM or SIGHUP
When every failing device failed in the same way, the status is that failure's;
devices that succeeded do not change it. An interrupted run ends with 130 whatever
the devices did.
)");
}
