#pragma once

// A virtual X display (Xvfb) with the accessibility bridge on, as a screen reader user has
// it, for tests that type through XTEST (xdotool). The test program runs under
// dbus-run-session (see CMakeLists.txt), which gives it a session bus of its own. Create
// the session in main() before the application; the display ends with the object.

#include <QApplication>
#include <QByteArray>
#include <QtGlobal>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class XSession {
public:
    XSession()
    {
        // Xvfb picks a free display number itself and writes it to the pipe once it
        // takes connections.
        int fds[2];
        if (pipe(fds) != 0)
            return;
        xvfb = fork();
        if (xvfb == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty())
            return;
        display = QByteArray::fromStdString(":" + number);
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("QT_QPA_PLATFORMTHEME", "");
        // The accessibility bridge on, as with a screen reader running.
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        qputenv("QT_ACCESSIBILITY", "1");
    }
    ~XSession()
    {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // The display is up, and the program runs on a session bus of its own (ctest starts
    // it under dbus-run-session and says so in BELVORAN_PRIVATE_BUS).
    bool Running() const { return !display.isEmpty() && qEnvironmentVariableIsSet("BELVORAN_PRIVATE_BUS"); }
    const QByteArray& Display() const { return display; }

    // The programs the session needs are installed.
    static bool ToolsPresent()
    {
        return std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null && "
                           "command -v dbus-run-session >/dev/null") == 0;
    }

private:
    pid_t xvfb = -1;
    QByteArray display;
};

// How many times an XTEST test repeats its case: BELVORAN_XTEST_RUNS, else `fallback`.
inline int XTestRuns(int fallback)
{
    bool ok = false;
    const int runs = qEnvironmentVariableIntValue("BELVORAN_XTEST_RUNS", &ok);
    return ok && runs > 0 ? runs : fallback;
}

// The main() of a test in the virtual display: the session comes before the application
// (its display and session bus), and the test is skipped where its programs are missing.
template <typename TTest>
int RunInXSession(int argc, char* argv[])
{
    if (!XSession::ToolsPresent()) {
        std::puts("SKIP: Xvfb, xdotool or dbus-run-session is not installed");
        return 77;
    }
    XSession session;
    QApplication app(argc, argv);
    TTest test(session);
    return QTest::qExec(&test, argc, argv);
}
