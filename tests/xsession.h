#pragma once

// A virtual X display (Xvfb) with a private session bus and the accessibility bridge on,
// as a screen reader user has it, for tests that type through XTEST (xdotool). Create it
// in main() before the application; it ends with the object.

#include "privatebus.h"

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
        // The first display number that no server holds.
        int number = 70 + int(getpid() % 20);
        while (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0)
            ++number;
        const std::string name = ":" + std::to_string(number);
        xvfb = fork();
        if (xvfb == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i)
            usleep(50000);
        if (access(socket.c_str(), F_OK) != 0)
            return;
        display = QByteArray::fromStdString(name);
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("QT_QPA_PLATFORMTHEME", "");
        // The accessibility bridge on, as with a screen reader running.
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        qputenv("QT_ACCESSIBILITY", "1");
        bus = std::make_unique<PrivateSessionBus>();
    }
    ~XSession()
    {
        bus.reset();
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool Running() const { return !display.isEmpty() && bus && bus->Running(); }
    const QByteArray& Display() const { return display; }

    // The programs the session needs are installed.
    static bool ToolsPresent()
    {
        return std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null && "
                           "command -v dbus-daemon >/dev/null") == 0;
    }

private:
    pid_t xvfb = -1;
    QByteArray display;
    std::unique_ptr<PrivateSessionBus> bus;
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
        std::puts("SKIP: Xvfb, xdotool or dbus-daemon is not installed");
        return 77;
    }
    XSession session;
    QApplication app(argc, argv);
    TTest test(session);
    return QTest::qExec(&test, argc, argv);
}
