#pragma once

// A session bus of the test's own (dbus-daemon), made the session bus of this process
// before anything uses one; it ends with the object, or with the test if that dies.

#include <QByteArray>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            const std::string print = "--print-address=" + std::to_string(fds[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", print.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char line[512];
        ssize_t n = 0, got;
        while (n < ssize_t(sizeof line) && (got = read(fds[0], line + n, sizeof line - n)) > 0) {
            n += got;
            if (line[n - 1] == '\n')
                break;
        }
        close(fds[0]);
        if (n > 0)
            address = QByteArray(line, int(n)).trimmed();
        if (!address.isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    ~PrivateSessionBus()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool Running() const { return !address.isEmpty() && pid > 0; }
    const QByteArray& Address() const { return address; }

private:
    QByteArray address;
    pid_t pid = -1;
};
