// Belvoran Update: puts new firmware from an Intel HEX file into a Belvoran device.

#include "mainfrm/errorbox.h"
#include "mainfrm/mainfrm.h"
#include "TerminationSignals/TerminationSignals.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstring>

namespace {

const char HelpText[] = "usage: belvoran-update [--help | --version]\n"
                        "\n"
                        "Belvoran Update puts new firmware from an Intel HEX file into a Belvoran device over\n"
                        "its serial line, in a window: SendFile picks the file and sends it; the log below says\n"
                        "how the update goes and ends (\"Prüfsumme OK\" when the image is in). The port is\n"
                        "chosen in Select Port, or set as Port in the window's settings\n"
                        "(~/.config/Belvoran/belvoran-update.conf; on Windows the registry key\n"
                        "HKCU\\Software\\Belvoran\\belvoran-update). Without a window, for scripts and\n"
                        "production lines: belvoran-flash (belvoran-flash --help).\n"
                        "\n"
                        "  -h, --help     this text\n"
                        "      --version  the program's version\n";

// --help and --version are answered on the terminal, before any window (or display) is
// needed; every other argument is the window's (Qt's -platform, …).
bool AnsweredOnTerminal(int argc, char* argv[], int& status)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(HelpText, stdout);
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("belvoran-update %s\n", BELVORAN_VERSION);
        } else {
            continue;
        }
        status = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    if (int status = 0; AnsweredOnTerminal(argc, argv, status))
        return status;
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/program32.png")));
    try {
        TForm1 Form1;
        // A termination signal ends the program as closing the window does: the running
        // update stops sending at once, every dialog and wait ends, and the window's
        // destruction closes the port (line settings restored, lock file removed).
        TTerminationSignals terminationSignals;
        QObject::connect(&terminationSignals, &TTerminationSignals::Received, &Form1, [&Form1] {
            Form1.close();
            QCoreApplication::exit(0);
        });
        Form1.show();
        QApplication::exec();
    } catch (...) {
        ErrorBox::ShowCurrentException(nullptr);
    }
    return 0;
}
