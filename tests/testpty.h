#pragma once

// A pseudo-terminal pair standing in for the device's serial line: the component opens
// Path(), the test plays the device on the master side.

#include <QByteArray>
#include <QString>
#include <QtTest>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

class TestPty {
public:
    TestPty()
    {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            qFatal("openpty failed");
        path = QString::fromLocal8Bit(name);
        // Programs the test starts do not inherit the line: they would have the device open.
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~TestPty()
    {
        CloseMaster();
        if (slave >= 0)
            ::close(slave);
    }
    TestPty(const TestPty&) = delete;
    TestPty& operator=(const TestPty&) = delete;

    const QString& Path() const { return path; }

    // The device sends.
    void Send(const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else
                QTest::qWait(1);
        }
    }

    // What the device received, waiting up to `ms` (the event loop runs meanwhile, so
    // the component can write) until at least `atLeast` bytes are there.
    QByteArray Receive(qsizetype atLeast = 0, int ms = 2000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(master, buffer, sizeof buffer)) > 0)
                received.append(buffer, n);
            if (received.size() >= atLeast || timer.elapsed() > ms)
                break;
            QTest::qWait(1);
        }
        QByteArray all = received;
        received.clear();
        return all;
    }

    // The line as the device's side sees it (a pty pair shares one termios).
    termios LineSettings() const
    {
        termios tio{};
        ::tcgetattr(slave, &tio);
        return tio;
    }

    // Unplugs the device: the component's side hangs up.
    void CloseMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

private:
    int master = -1;
    int slave = -1; // kept open so the master does not read EIO when the component closes
    QString path;
    QByteArray received;
};
