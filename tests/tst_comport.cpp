// The serial component against a real pseudo-terminal: line settings, the waits, opening
// and closing, lock files, errors and an unplugged device. The rules that hold for every
// kind of line (bytes both ways, the queue limit, a full line, auto-opening, a dialog
// during a wait) are tst_netport's, with a row for a local line.

#include "ComPort/ComPortErrors.h"
#include "ComPort/SerialLock.h"
#include "ComPort/StampedInput.h"
#include "ComPort/TApdComPort.h"
#include "testclocks.h"
#include "testpty.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// A clock that moves one millisecond each time the component looks at it, so a wait of
// T ticks can be measured exactly, and a 50-tick wait takes no real time.
class StepClock : public TTickClock {
public:
    explicit StepClock(qint64 startMs) : Now(startMs) {}
    qint64 Milliseconds() const override
    {
        ++Now;
        if (MarkNext) {
            MarkNext = false;
            FirstSeen = Now;
        }
        return Now;
    }
    qint64 RealMsUntil(qint64) const override { return 0; }
    mutable qint64 Now;
    mutable bool MarkNext = false;
    mutable qint64 FirstSeen = 0;
};

QString Self() { return QStringLiteral("PID %1, tst_comport").arg(QCoreApplication::applicationPid()); }

// A process that has ended: its PID names nobody (until the system reuses it).
qint64 DeadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lock file of a fresh pseudo-terminal, with whatever an earlier user of the same
// terminal number left there cleared away.
QString FreshLockFile(const QString& devicePath)
{
    const QString lockPath = SerialLockFilePath(devicePath);
    QFile::remove(lockPath);
    QDir().rmdir(lockPath);
    return lockPath;
}

// Runs the opening helper as the unprivileged user "nobody"; what it said.
QString OpenAsNobody(const QString& devicePath, QString* skip)
{
    if (::geteuid() != 0) {
        *skip = "needs root to run the opening as an unprivileged user";
        return {};
    }
    if (QStandardPaths::findExecutable("setpriv").isEmpty()) {
        *skip = "setpriv (util-linux) is not installed";
        return {};
    }
    // A copy the unprivileged user can reach, wherever the build folder lies.
    QTemporaryDir place;
    QFile::setPermissions(place.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadOther | QFile::ExeOther);
    const QString helperCopy = place.filePath("portopen_helper");
    if (!QFile::copy(QStringLiteral(BELVORAN_OPEN_HELPER), helperCopy))
        return "cannot copy the helper";
    QFile::setPermissions(helperCopy, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QProcess helper;
    helper.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", helperCopy, devicePath});
    if (!helper.waitForFinished(10000))
        return "the helper did not finish";
    return QString::fromUtf8(helper.readAllStandardOutput()).trimmed();
}

qint64 CpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}


// Another serial program, started in a child process, that takes the port by a lock file
// with its PID alone and no flock, the moment the lock's name is free: it tries link(2)
// in a loop. Once it holds the lock it watches that its file stays, until it is stopped.
class LockRacer {
public:
    enum class TResult { NeverTook, Kept, Lost };

    explicit LockRacer(const QString& lockPath)
    {
        const QByteArray lock = QFile::encodeName(lockPath);
        const QByteArray temporary = lock + ".racer";
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            qFatal("pipe failed");
        Pid = ::fork();
        if (Pid == 0) {
            // Only system calls from here: the child of a threaded program.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != toChild[0] && fd != fromChild[1])
                    ::close(fd);
            ::_exit(Race(lock.constData(), temporary.constData(), toChild[0], fromChild[1]));
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        Control = toChild[1];
        Reports = fromChild[0];
    }
    ~LockRacer()
    {
        ::close(Control); // stops it, if still running
        ::waitpid(Pid, nullptr, 0);
        ::close(Reports);
    }

    // Waits until the racer is trying.
    bool Ready() { return Read() == 'R'; }

    // Stops it: whether it never took the lock, kept it, or lost it to someone.
    TResult Stop()
    {
        const char stop = 's';
        if (::write(Control, &stop, 1) != 1)
            return TResult::Lost;
        char c = Read();
        if (c == 'T')
            c = Read();
        return c == 'N' ? TResult::NeverTook : c == 'K' ? TResult::Kept : TResult::Lost;
    }
    qint64 ProcessId() const { return Pid; }

private:
    char Read()
    {
        pollfd wait{Reports, POLLIN, 0};
        char c = 0;
        if (::poll(&wait, 1, 10000) == 1 && ::read(Reports, &c, 1) == 1)
            return c;
        return 0;
    }

    static bool Stopped(int control)
    {
        pollfd look{control, POLLIN, 0};
        return ::poll(&look, 1, 0) == 1;
    }

    static int Race(const char* lock, const char* temporary, int control, int reports)
    {
        // "      4711\n", as UUCP-style serial tools write it.
        char content[12];
        long pid = ::getpid();
        for (int i = 9; i >= 0; --i) {
            content[i] = pid > 0 ? char('0' + pid % 10) : ' ';
            pid /= 10;
        }
        content[10] = '\n';
        ::unlink(temporary);
        const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ::write(fd, content, 11) != 11)
            return 1;
        ::close(fd);
        ::write(reports, "R", 1);
        while (::link(temporary, lock) != 0) {
            ::sched_yield(); // the opening it races needs the processor too
            if (Stopped(control)) {
                ::unlink(temporary);
                ::write(reports, "N", 1);
                return 0;
            }
        }
        // Held open, its file's inode cannot go to another file while the racer watches.
        const int own = ::open(temporary, O_RDONLY);
        ::unlink(temporary);
        struct stat mine {};
        ::fstat(own, &mine);
        ::write(reports, "T", 1);
        bool lost = false;
        while (!Stopped(control)) {
            struct stat now {};
            if (::lstat(lock, &now) != 0 || now.st_ino != mine.st_ino)
                lost = true;
            ::sched_yield();
        }
        struct stat last {};
        if (::lstat(lock, &last) == 0 && last.st_ino == mine.st_ino)
            ::unlink(lock);
        else
            lost = true;
        ::close(own);
        ::write(reports, lost ? "L" : "K", 1);
        return 0;
    }

    pid_t Pid = -1;
    int Control = -1;
    int Reports = -1;
};

// What stands behind COM3 when an opening is tried, who holds it, and how the hold ends.
struct TOpenScene {
    explicit TOpenScene(const TestPty& pty) : Pty(pty) {}
    const TestPty& Pty;
    QString DevicePath;            // empty: the table has no device for the number
    QString Holder;                // how the refusal names the holder
    std::function<void()> Release; // ends the hold; empty where the port never opens
    TApdComPort First;             // a second port object of this program
    QProcess Process;              // another program
};
using TOpenSetUp = std::function<void(TOpenScene&)>;

// The lock file's place for the test's pseudo-terminal, what a row lays there, and the
// programs it starts; all of it is cleared away at the end.
struct TLockScene {
    explicit TLockScene(const QString& devicePath) : DevicePath(devicePath), LockPath(FreshLockFile(devicePath)) {}
    ~TLockScene()
    {
        QFile::remove(LockPath);
        QDir().rmdir(LockPath);
        if (Sleeper.state() != QProcess::NotRunning) {
            Sleeper.kill();
            Sleeper.waitForFinished();
        }
        if (Holder.state() != QProcess::NotRunning) {
            Holder.closeWriteChannel();
            Holder.waitForFinished();
        }
    }
    void Write(const QByteArray& content)
    {
        QFile file(LockPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // A running process of another program; its PID.
    QByteArray StartSleeper()
    {
        Sleeper.start("sleep", {"60"});
        Sleeper.waitForStarted();
        return QByteArray::number(Sleeper.processId());
    }

    const QString DevicePath;
    const QString LockPath;
    const QByteArray Host = QSysInfo::machineHostName().toUtf8();
    QTemporaryDir Elsewhere;
    const QString Target = Elsewhere.filePath("target"); // what a symbolic link points to
    QString MustStay;   // a file that opening must leave alone
    QString HolderText; // how the refusal names the holder
    QProcess Sleeper;
    QProcess Holder; // a program holding the port as this tool does
};
using TLockSetUp = std::function<void(TLockScene&)>;

} // namespace

Q_DECLARE_METATYPE(TOpenSetUp)
Q_DECLARE_METATYPE(TLockSetUp)

class TestComPort : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TestPty> pty;
    std::unique_ptr<TApdComPort> port;

    void OpenOnPty()
    {
        port->SetDevice(pty->Path());
        port->SetOpen(true);
        QVERIFY(port->Open());
    }

private slots:
    void init()
    {
        pty = std::make_unique<TestPty>();
        port = std::make_unique<TApdComPort>();
    }
    void cleanup()
    {
        port.reset();
        pty.reset();
    }

    void defaults()
    {
        QCOMPARE(port->ComNumber(), 0);
        QCOMPARE(port->Baud(), 9600);
        QCOMPARE(port->DataBits(), 8);
        QCOMPARE(port->Parity(), TApdComPort::TParity::pNone);
        QCOMPARE(port->StopBits(), 1);
        QCOMPARE(port->HWFlowOptions(), 0);
        QCOMPARE(port->SWFlowOptions(), TApdComPort::TSWFlowOptions::swfNone);
        QVERIFY(port->DTR() && port->RTS());
        QCOMPARE(port->InSize(), 4096);
        QCOMPARE(port->OutSize(), 4096);
        QVERIFY(port->PromptForPort() && port->AutoOpen());
        QVERIFY(!port->Open());
        QCOMPARE(port->Tracing(), TApdComPort::TTraceLogState::tlOff);
    }

    void lineSettingsAsTheDeviceSeesThem()
    {
        OpenOnPty();
        const termios tio = pty->LineSettings();
        QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
        QCOMPARE(cfgetispeed(&tio), speed_t(B9600));
        QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
        QVERIFY(!(tio.c_cflag & PARENB));
        QVERIFY(!(tio.c_cflag & CSTOPB));
        QVERIFY(!(tio.c_cflag & CRTSCTS));
        QVERIFY(!(tio.c_iflag & (IXON | IXOFF | IXANY)));
        QVERIFY(!(tio.c_iflag & (ISTRIP | INLCR | IGNCR | ICRNL | PARMRK | INPCK)));
        QVERIFY(!(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)));
        QVERIFY(!(tio.c_oflag & OPOST));
    }

    void waitForString_data()
    {
        QTest::addColumn<QByteArray>("arrived");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ignoreCase");
        QTest::addColumn<bool>("matched");
        QTest::addColumn<QByteArray>("left"); // what the next wait still finds

        QTest::newRow("OK") << QByteArray("OK") << QByteArray("OK") << true << true << QByteArray();
        QTest::newRow("ok") << QByteArray("ok") << QByteArray("OK") << true << true << QByteArray();
        QTest::newRow("Ok") << QByteArray("Ok") << QByteArray("OK") << true << true << QByteArray();
        QTest::newRow("oK") << QByteArray("oK") << QByteArray("OK") << true << true << QByteArray();
        QTest::newRow("ok, case kept") << QByteArray("ok") << QByteArray("OK") << false << false << QByteArray();
        QTest::newRow("OOK") << QByteArray("OOK") << QByteArray("OK") << true << true << QByteArray();
        QTest::newRow("noise first") << QByteArray("\x01\xFFzzOK") << QByteArray("OK") << true << true << QByteArray();
        QTest::newRow("byte after the match stays") << QByteArray("OKOK") << QByteArray("OK") << true << true
                                                    << QByteArray("OK");
        QTest::newRow("k for K") << QByteArray("k") << QByteArray("K") << true << true << QByteArray();
        QTest::newRow("only a-z fold") << QByteArray("\xFC") << QByteArray("\xDC") << true << false << QByteArray();
        QTest::newRow("NUL is a byte") << QByteArray("A\0B", 3) << QByteArray("\0B", 2) << false << true << QByteArray();
        QTest::newRow("NUL is not A") << QByteArray("\0", 1) << QByteArray("A") << false << false << QByteArray();
        QTest::newRow("nothing") << QByteArray() << QByteArray("K") << true << false << QByteArray();
    }
    void waitForString()
    {
        QFETCH(QByteArray, arrived);
        QFETCH(QByteArray, text);
        QFETCH(bool, ignoreCase);
        QFETCH(bool, matched);
        QFETCH(QByteArray, left);
        port->SetTickClock(std::make_shared<StepClock>(0));
        OpenOnPty();
        pty->Send(arrived);
        QTRY_COMPARE(port->BytesReceived(), qint64(arrived.size())); // there before the wait begins
        QCOMPARE(port->WaitForString(text, 5, true, ignoreCase), matched);
        if (!left.isEmpty())
            QVERIFY(port->WaitForString(left, 0, true, false));
    }

    void matchStartsAfreshInEveryWait()
    {
        port->SetTickClock(std::make_shared<StepClock>(0));
        OpenOnPty();
        pty->Send("O");
        QVERIFY(!port->WaitForString("OK", 2, true, true));
        pty->Send("K");
        QVERIFY(!port->WaitForString("OK", 2, true, true));
    }

    void timeoutLastsTheTicks_data()
    {
        QTest::addColumn<qint32>("ticks");
        QTest::addColumn<qint64>("phase"); // where in its tick the wait begins
        for (qint32 ticks : {0, 1, 2, 50, 100})
            for (qint64 phase : {0, 27, 53})
                QTest::addRow("%d ticks, %lld ms into the tick", ticks, phase) << ticks << phase;
    }
    void timeoutLastsTheTicks()
    {
        QFETCH(qint32, ticks);
        QFETCH(qint64, phase);
        auto clock = std::make_shared<StepClock>(55 * 1000 + phase - 1);
        port->SetTickClock(clock);
        OpenOnPty();
        pty->Send("zzz"); // bytes that do not match are taken without ending the wait
        QTRY_COMPARE(port->BytesReceived(), qint64(3));
        clock->MarkNext = true;
        QVERIFY(!port->WaitForString("OK", ticks, true, true));
        const qint64 elapsed = clock->Now - clock->FirstSeen;
        QVERIFY2(elapsed > 55 * ticks, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed <= 55 * (ticks + 1), qPrintable(QString::number(elapsed)));
    }

    void matchAfterItsTimeDoesNotCount()
    {
        // The clock runs 40 ms on at every look: the "K" completes the match in tick 2,
        // after a 1-tick wait begun in tick 0 has run out.
        class SlowTaking : public StepClock {
        public:
            using StepClock::StepClock;
            qint64 Milliseconds() const override { return Now += 40; }
        };
        port->SetTickClock(std::make_shared<SlowTaking>(0));
        OpenOnPty();
        pty->Send("OK");
        QTRY_COMPARE(port->BytesReceived(), qint64(2));
        QVERIFY(!port->WaitForString("OK", 1, true, true));
    }

    void openingAnOpenPortChangesNothing()
    {
        OpenOnPty();
        QSignalSpy opened(port.get(), &TApdComPort::Opened);
        pty->Send("AB");
        QTRY_COMPARE(port->BytesReceived(), qint64(2));
        port->SetOpen(true);
        QCOMPARE(opened.count(), 0);
        QVERIFY(port->WaitForString("AB", 1, true, false));
    }

    void closingDiscardsInputAndOutput()
    {
        OpenOnPty();
        pty->Send("XY");
        QTRY_COMPARE(port->BytesReceived(), qint64(2));
        port->PutString("never sent");
        port->SetOpen(false);
        QVERIFY(!port->Open());
        QCOMPARE(pty->Receive(0, 50), QByteArray());
        port->SetOpen(true);
        port->SetTickClock(std::make_shared<StepClock>(0));
        QVERIFY(!port->WaitForString("XY", 2, true, false));
        QCOMPARE(pty->Receive(0, 50), QByteArray()); // not sent on the new opening either
    }

    void openErrors_data()
    {
        QTest::addColumn<TOpenSetUp>("setUp");
        QTest::addColumn<QString>("message"); // HOLDER: the scene's holder
        const auto onPty = [](TOpenScene& scene) { scene.DevicePath = scene.Pty.Path(); };
        QTest::newRow("missing device") << TOpenSetUp([](TOpenScene& scene) {
            scene.DevicePath = QStringLiteral("/dev/ttyBelvoranMissing");
        }) << "ie_BadId - Specified comport doesn't exist";
        QTest::newRow("no device for the number") << TOpenSetUp([](TOpenScene&) {})
                                                  << "ie_BadId - Specified comport doesn't exist";
        // The holder is this test program in both: it holds the device itself.
        QTest::newRow("held by another program") << TOpenSetUp([onPty](TOpenScene& scene) {
            onPty(scene);
            const int fd = ::open(QFile::encodeName(scene.DevicePath).constData(),
                                  O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0);
            scene.Holder = Self();
            scene.Release = [fd] { ::close(fd); };
        }) << "ie_Open - device already open (held by HOLDER)";
        QTest::newRow("second instance") << TOpenSetUp([onPty](TOpenScene& scene) {
            onPty(scene);
            scene.First.SetDevice(scene.DevicePath);
            scene.First.SetOpen(true);
            scene.Holder = Self();
            scene.Release = [&scene] { scene.First.SetOpen(false); };
        }) << "ie_Open - device already open (held by HOLDER)";
        // Another program reads the line without any lock, and would take the device's answers.
        QTest::newRow("open in another program") << TOpenSetUp([onPty](TOpenScene& scene) {
            onPty(scene);
            scene.Process.start("cat", {scene.DevicePath});
            QVERIFY(scene.Process.waitForStarted());
            QTRY_COMPARE(FindOtherProcessWithDeviceOpen(scene.DevicePath).Program, QStringLiteral("cat"));
            scene.Holder = QStringLiteral("PID %1, cat").arg(scene.Process.processId());
            scene.Release = [&scene] {
                scene.Process.kill();
                scene.Process.waitForFinished();
            };
        }) << "ie_Open - device already open (open in HOLDER)";
        QTest::newRow("not a terminal") << TOpenSetUp([](TOpenScene& scene) { scene.DevicePath = "/dev/null"; })
                                        << "I/O error 25: Inappropriate ioctl for device opening /dev/null";
    }
    void openErrors()
    {
        QFETCH(TOpenSetUp, setUp);
        QFETCH(QString, message);
        TOpenScene scene{*pty};
        setUp(scene);
        if (QTest::currentTestFailed())
            return;
        message.replace("HOLDER", scene.Holder);
        TPortTable table;
        table.Set(3, scene.DevicePath);
        port->SetPortTable(table);
        port->SetComNumber(3);
        try {
            port->SetOpen(true);
            QFAIL("the port opened");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        QVERIFY(!port->Open());
        QCOMPARE(port->ComNumber(), 3); // the next update tries the same port
        if (scene.Release) {
            scene.Release();
            port->SetOpen(true); // released: now it opens
            QVERIFY(port->Open());
        }
    }

    void theDevicesOwnSideIsNoOtherReader()
    {
        // A simulated device keeps the line's own side open besides the master, so that
        // the master does not read EIO between two openings: that is the device, not a
        // competing reader. A process that holds the line's side alone is one.
        int toChild[2];
        QVERIFY(::pipe(toChild) == 0);
        const pid_t device = ::fork(); // holds both sides of the test's pseudo-terminal
        if (device == 0) {
            char c;
            ::close(toChild[1]);
            while (::read(toChild[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        auto end = qScopeGuard([&] {
            ::close(toChild[1]);
            ::waitpid(device, nullptr, 0);
        });
        QVERIFY(!FindOtherProcessWithDeviceOpen(pty->Path()).Known());
        OpenOnPty();
        port->SetOpen(false);

        QProcess reader; // reads the line as its standard input
        reader.setStandardInputFile(pty->Path());
        reader.start("cat");
        QVERIFY(reader.waitForStarted());
        QTRY_COMPARE(FindOtherProcessWithDeviceOpen(pty->Path()).Program, QStringLiteral("cat"));
        try {
            port->SetOpen(true);
            QFAIL("the port opened");
        } catch (const EAlreadyOpen& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("ie_Open - device already open (open in PID %1, cat)").arg(reader.processId()));
        }
        reader.kill();
        reader.waitForFinished();
    }

    void portsAskingAtOnceShareAFreshLook()
    {
        // Ports that open at once share one look at the processes, and each takes an
        // answer no older than its question: a reader there before is seen by all, and
        // once it has ended, by none.
        QProcess reader;
        reader.setStandardInputFile(pty->Path());
        reader.start("cat");
        QVERIFY(reader.waitForStarted());
        QTRY_COMPARE(FindOtherProcessWithDeviceOpen(pty->Path()).Program, QStringLiteral("cat"));
        const auto askAtOnce = [this] {
            std::vector<qint64> seen(16);
            std::vector<std::thread> ports;
            for (std::size_t i = 0; i < seen.size(); ++i)
                ports.emplace_back([this, &seen, i] { seen[i] = FindOtherProcessWithDeviceOpen(pty->Path()).Pid; });
            for (std::thread& port : ports)
                port.join();
            return seen;
        };
        for (const qint64 pid : askAtOnce())
            QCOMPARE(pid, reader.processId());
        reader.kill();
        QVERIFY(reader.waitForFinished());
        for (const qint64 pid : askAtOnce())
            QCOMPARE(pid, 0);
    }

    void holdingThePortKeepsOthersOut()
    {
        OpenOnPty();
        // flock, as other serial tools test it.
        const int other = ::open(pty->Path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (other >= 0) { // root passes TIOCEXCL
            QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), -1);
            ::close(other);
        }
        port->SetOpen(false);
        const int after = ::open(pty->Path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(after >= 0);
        QCOMPARE(::flock(after, LOCK_EX | LOCK_NB), 0);
        ::close(after);
    }

    // The device's group and mode as udev sets them: the dialout hint only where the
    // device's group may read and write it.
    void permissionDenied_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("advice");
        QTest::newRow("root:dialout 0660") << "dialout" << 0660 << " (add the user to the dialout group)";
        QTest::newRow("root:root 0600") << "root" << 0600
                                        << " (the device is root:root with mode 0600, which lets no group read and write it)";
        QTest::newRow("root:tty 0620") << "tty" << 0620
                                       << " (the device is root:tty with mode 0620, which lets no group read and write it)";
    }
    void permissionDenied()
    {
        QFETCH(QString, group);
        QFETCH(int, mode);
        QFETCH(QString, advice);
        const struct group* g = ::getgrnam(group.toLocal8Bit().constData());
        if (!g)
            QSKIP("no such group here");
        if (::geteuid() == 0) {
            QCOMPARE(::chown(QFile::encodeName(pty->Path()).constData(), 0, g->gr_gid), 0);
            QCOMPARE(::chmod(QFile::encodeName(pty->Path()).constData(), mode_t(mode)), 0);
        }
        QString skip;
        const QString said = OpenAsNobody(pty->Path(), &skip);
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        QCOMPARE(said, "I/O error 13: Permission denied opening " + pty->Path() + advice);
    }

    void unpluggedDeviceEndsTheWait()
    {
        // By its COM number: the number stays for the next opening.
        TPortTable table;
        table.Set(1, pty->Path());
        port->SetPortTable(table);
        port->SetComNumber(1);
        port->SetOpen(true);
        QVERIFY(port->Open());
        QSignalSpy lost(port.get(), &TApdComPort::DeviceLost);
        // With the clock standing still only the hang-up can end the wait.
        auto clock = std::make_shared<StandStillClock>();
        port->SetTickClock(clock);
        QTimer::singleShot(50, this, [this] { pty->CloseMaster(); });
        QVERIFY(!port->WaitForString("OK", 100, true, true));
        QVERIFY2(!clock->Escaped, "the wait did not notice the hang-up");
        QTRY_COMPARE(lost.count(), 1);
        QVERIFY(!port->Open());

        // Nothing spins once the device is gone.
        const qint64 before = CpuMs();
        QTest::qWait(500);
        QVERIFY2(CpuMs() - before < 100, "busy after the hang-up");
        QCOMPARE(lost.count(), 1);

        // The same number is tried again, without asking: the device is not back.
        QVERIFY_THROWS_EXCEPTION(EBadId, port->SetOpen(true));
        QCOMPARE(port->ComNumber(), 1);
    }

    void lostDeviceIsNotOpenedAgainBehindTheUpdate()
    {
        // The port is opened by a name that will soon stand for another device.
        TestPty replacement;
        QTemporaryDir folder;
        const QString link = folder.filePath("ttyBelvoran");
        QVERIFY(QFile::link(pty->Path(), link));
        port->SetDevice(link);
        port->SetOpen(true);
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(replacement.Path(), link));

        QSignalSpy opened(port.get(), &TApdComPort::Opened);
        QSignalSpy lost(port.get(), &TApdComPort::DeviceLost);
        QTimer::singleShot(50, this, [this] { pty->CloseMaster(); });
        QVERIFY(!port->WaitForString("K", 100, true, true)); // the unplug ends the wait

        // The update goes on at once, as after any failed wait, and again once the port
        // has been closed: nothing is sent, and each wait fails without its time passing.
        auto clock = std::make_shared<StandStillClock>();
        port->SetTickClock(clock);
        port->PutChar('x');
        QVERIFY(!port->WaitForString("K", 50, true, true));
        QTRY_COMPARE(lost.count(), 1);
        port->PutString("image bytes");
        QVERIFY(!port->WaitForString("K", 50, true, true));
        QVERIFY(!clock->Escaped);
        QVERIFY(!port->Open());
        QCOMPARE(opened.count(), 0);
        QCOMPARE(replacement.Receive(0, 200), QByteArray());

        // The next update opens the port itself: that reaches the device now there.
        port->SetOpen(true);
        QCOMPARE(opened.count(), 1);
        port->PutString("US");
        QCOMPARE(replacement.Receive(2), QByteArray("US"));
    }

    void lockFiles_data()
    {
        QTest::addColumn<TLockSetUp>("lay");  // what lies at the lock file's place
        QTest::addColumn<QString>("outcome"); // "opens", or the error text (HOLDER: the scene's)
        const auto deadQt = [](TLockScene& scene) {
            scene.Write(QByteArray::number(DeadPid()) + "\nbelvoran-update\n" + scene.Host + "\n" +
                        QSysInfo::machineUniqueId() + "\n" + QSysInfo::bootUniqueId() + "\n");
        };
        const auto symlinkTo = [](bool targetExists) {
            return [targetExists](TLockScene& scene) {
                if (targetExists) {
                    QFile file(scene.Target);
                    QVERIFY(file.open(QIODevice::WriteOnly));
                    file.write(QByteArray::number(QCoreApplication::applicationPid()) + "\n");
                    scene.MustStay = scene.Target; // the link goes, not what it points to
                }
                QVERIFY(QFile::link(scene.Target, scene.LockPath));
            };
        };
        QTest::newRow("dead PID, Qt's lock") << TLockSetUp(deadQt) << "opens";
        QTest::newRow("dead PID alone") << TLockSetUp([](TLockScene& scene) {
            scene.Write(QByteArray::number(DeadPid()).rightJustified(10, ' ') + "\n");
        }) << "opens";
        QTest::newRow("garbage") << TLockSetUp([](TLockScene& scene) { scene.Write("\x01\x02 no process here\n"); })
                                 << "opens";
        QTest::newRow("empty") << TLockSetUp([](TLockScene& scene) { scene.Write(""); }) << "opens";
        QTest::newRow("directory") << TLockSetUp([](TLockScene& scene) { QVERIFY(QDir().mkdir(scene.LockPath)); })
                                   << "opens";
        QTest::newRow("symbolic link") << TLockSetUp(symlinkTo(true)) << "opens";
        QTest::newRow("dangling symbolic link") << TLockSetUp(symlinkTo(false)) << "opens";
        QTest::newRow("PID now of another program") << TLockSetUp([](TLockScene& scene) {
            scene.Write(scene.StartSleeper() + "\nminicom\n" + scene.Host + "\n");
        }) << "opens";
        QTest::newRow("live holder, PID alone") << TLockSetUp([](TLockScene& scene) {
            const QByteArray sleeping = scene.StartSleeper();
            scene.Write(sleeping.rightJustified(10, ' ') + "\n");
            scene.HolderText = "PID " + sleeping + ", sleep";
        }) << "ie_Open - device already open (held by HOLDER)";
        QTest::newRow("live holder, Qt's lock") << TLockSetUp([](TLockScene& scene) {
            scene.Holder.start(QStringLiteral(BELVORAN_OPEN_HELPER), {"--hold", scene.DevicePath});
            QVERIFY(scene.Holder.waitForReadyRead(10000));
            QCOMPARE(scene.Holder.readLine().trimmed(), QByteArray("opened"));
            scene.HolderText = QStringLiteral("PID %1, portopen_helper").arg(scene.Holder.processId());
        }) << "ie_Open - device already open (held by HOLDER)";
        QTest::newRow("another machine") << TLockSetUp([](TLockScene& scene) {
            scene.Write("4242\nminicom\nbelvoran-lab\n");
        }) << "ie_Open - device already open (held by PID 4242 on host belvoran-lab)";
    }
    void lockFiles()
    {
        QFETCH(TLockSetUp, lay);
        QFETCH(QString, outcome);
        TLockScene scene(pty->Path());
        QVERIFY(!scene.LockPath.isEmpty());
        lay(scene);
        if (QTest::currentTestFailed())
            return;
        outcome.replace("HOLDER", scene.HolderText);

        const QByteArray before = ReadAll(scene.LockPath);
        port->SetDevice(pty->Path());
        QString said = "opens";
        try {
            port->SetOpen(true);
        } catch (const std::exception& e) {
            said = QString::fromUtf8(e.what());
        }
        QCOMPARE(said, outcome);
        if (said == "opens") {
            // The lock is now ours, where other serial tools and Qt look, naming this program.
            QCOMPARE(ReadAll(scene.LockPath).split('\n').value(0),
                     QByteArray::number(QCoreApplication::applicationPid()));
            if (!scene.MustStay.isEmpty())
                QVERIFY(QFileInfo::exists(scene.MustStay));
            port->SetOpen(false);
            QVERIFY(!QFileInfo::exists(scene.LockPath));
        } else {
            QCOMPARE(ReadAll(scene.LockPath), before); // a live holder's lock stays as it was
        }
    }

    void aStaleLockRemovedInARaceNeverCostsAnotherProgramsLock()
    {
        // A stale lock lies there; another program takes the port by a lock with its PID
        // alone (no flock) the instant the name is free, while we open. Its lock must
        // never be removed, and never may both hold the line.
        const QString lockPath = FreshLockFile(pty->Path());
        QVERIFY(!lockPath.isEmpty());
        port->SetDevice(pty->Path());
        const QByteArray ourPid = QByteArray::number(QCoreApplication::applicationPid());
        const int rounds = 300;
        int lost = 0, both = 0, opened = 0, racerFirst = 0;
        for (int round = 0; round < rounds; ++round) {
            {
                QFile stale(lockPath);
                QVERIFY(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
                const QByteArray dead = QByteArray::number(DeadPid());
                stale.write(round % 2 ? dead.rightJustified(10, ' ') + "\n"
                                     : dead + "\nminicom\n" + QSysInfo::machineHostName().toUtf8() + "\n");
            }
            LockRacer racer(lockPath);
            QVERIFY(racer.Ready());
            QString said;
            try {
                port->SetOpen(true);
            } catch (const std::exception& e) {
                said = QString::fromUtf8(e.what());
            }
            const bool ours = port->Open();
            if (ours) {
                ++opened;
                QCOMPARE(ReadAll(lockPath).split('\n').value(0).trimmed(), ourPid); // ours, not lost either
            } else {
                QCOMPARE(said, QStringLiteral("ie_Open - device already open (held by PID %1, tst_comport)")
                                   .arg(racer.ProcessId()));
            }
            const LockRacer::TResult result = racer.Stop();
            lost += result == LockRacer::TResult::Lost;
            both += ours && result != LockRacer::TResult::NeverTook; // it took the lock, and so did we
            racerFirst += !ours && result == LockRacer::TResult::Kept;
            port->SetOpen(false);
            QFile::remove(lockPath);
        }
        qInfo("%d rounds: we opened in %d, the other program first in %d; its lock lost in %d, "
              "both held the line in %d",
              rounds, opened, racerFirst, lost, both);
        QVERIFY2(lost == 0 && both == 0,
                 qPrintable(QStringLiteral("the other program's lock was lost in %1 of %2 rounds, "
                                           "both held the line in %3")
                                .arg(lost)
                                .arg(rounds)
                                .arg(both)));
    }

    void staleLockOfAnotherUser()
    {
        // Root's garbage in the shared lock folder, which nobody may not remove.
        const QString lockPath = FreshLockFile(pty->Path());
        auto cleanUp = qScopeGuard([&] { QFile::remove(lockPath); });
        {
            QFile file(lockPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("garbage\n");
        }
        struct stat folder {};
        QVERIFY(::stat(QFile::encodeName(QFileInfo(lockPath).absolutePath()).constData(), &folder) == 0);
        if (!(folder.st_mode & S_ISVTX))
            QSKIP("the lock folder is not sticky here");
        // Nobody may open the device itself, so that only the lock stands in the way (a
        // device this user may not open is refused as such, before its lock is judged).
        const QByteArray device = QFile::encodeName(pty->Path());
        struct stat was {};
        QVERIFY(::stat(device.constData(), &was) == 0);
        QVERIFY(::chmod(device.constData(), 0666) == 0);
        auto restore = qScopeGuard([&] { ::chmod(device.constData(), was.st_mode & 07777); });
        QString skip;
        const QString said = OpenAsNobody(pty->Path(), &skip);
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        QCOMPARE(said, QStringLiteral("Lock file %1 blocks %2: it names no running program, but it belongs to user "
                                      "root and this user may not remove it (Operation not permitted). Remove it "
                                      "as root (rm %1), then try again.")
                           .arg(lockPath, pty->Path()));
        QCOMPARE(ReadAll(lockPath), QByteArray("garbage\n"));
        // Whoever may remove it is let through.
        OpenOnPty();
        port->SetOpen(false);
    }

    // A device that sends more than the program takes: the line's reader holds no more than
    // its input's room, the rest waits in the system, a look asked for meanwhile returns,
    // and every byte comes through in order once the program takes them.
    void moreThanTheProgramTakesWaitsInTheSystem()
    {
        OpenOnPty();
        QByteArray sent;
        for (qint64 i = 0; i < 2 * TStampedInput::Capacity + 1000; ++i)
            sent += char('a' + i % 23);
        pty->Send(sent);
        QTRY_COMPARE(port->BytesReceived(), TStampedInput::Capacity);
        port->LookNow(); // nothing fits: it does not wait for a look that cannot end
        QCOMPARE(port->BytesReceived(), TStampedInput::Capacity);
        QByteArray taken;
        QElapsedTimer waited;
        waited.start();
        while (taken.size() < sent.size() && !waited.hasExpired(10000)) {
            const QByteArray now = port->TakeReceived();
            QVERIFY(now.size() <= TStampedInput::Capacity);
            taken += now;
            QTest::qWait(1);
        }
        QCOMPARE(taken, sent);
    }

    void idleOpenPortCostsNothing()
    {
        OpenOnPty();
        const qint64 before = CpuMs();
        QTest::qWait(500);
        QVERIFY2(CpuMs() - before < 100, "an idle open port keeps the process busy");
    }

    // Every wait asks the line's reader for a look at its end, seconds ahead, one per
    // block; the look at the moment the next answer can first come, asked for among many
    // of them, must still be the reader's next one.
    void earliestWantedLookIsKept()
    {
        TStampedInput input;
        const qint64 nowNs = 1'000'000'000;
        for (qint64 block = 1; block <= 40; ++block)
            input.WantLookAt(nowNs + 2'750'000'000 + block * 135'000'000);
        input.WantLookAt(nowNs + 120'000'000);
        QCOMPARE(input.NextLookInNs(nowNs, 10'000'000'000), qint64(120'000'000));
    }
};

QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"
