#include "ComPort/SerialLock.h"

#include "ComPort/OpenDevices.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

QString SerialLockFilePath(const QString& devicePath)
{
    // Qt's list and rule, in Qt's order (QSerialPort on Unix, Qt 6.4); a different
    // answer would clean up a file that Qt never looks at.
    static const QStringList folders = {
        QStringLiteral("/var/lock"),       QStringLiteral("/etc/locks"), QStringLiteral("/var/spool/locks"),
        QStringLiteral("/var/spool/uucp"), QStringLiteral("/tmp"),       QStringLiteral("/var/tmp"),
        QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock"),
        QStandardPaths::writableLocation(QStandardPaths::TempLocation)};

    // Qt names the lock after the port name: the path without "/dev/", '/' made '_'.
    QString name = devicePath;
    if (!(name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1String("./")) ||
          name.startsWith(QLatin1String("../"))))
        name.prepend(QLatin1String("/dev/"));
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.prepend(QLatin1String("/LCK.."));

    for (const QString& folder : folders) {
        const QString file = folder + name;
        const QFileInfo folderInfo(folder);
        if (folderInfo.isReadable() && (QFile::exists(file) || folderInfo.isWritable()))
            return file;
    }
    return QString();
}

QString UserName(uint uid)
{
    if (const passwd* user = ::getpwuid(uid))
        return QString::fromLocal8Bit(user->pw_name);
    return QString::number(uid);
}

namespace {

// The running program's name: the kernel's short name, or the start of its command
// line where the short name is cut off at 15 characters.
QString ProgramOf(qint64 pid)
{
    const QByteArray proc = "/proc/" + QByteArray::number(pid);
    const QByteArray comm = TOpenDevices::ReadSmallFile(proc + "/comm").trimmed();
    const QByteArray argv0 = TOpenDevices::ReadSmallFile(proc + "/cmdline").split('\0').value(0);
    const QByteArray base = argv0.mid(argv0.lastIndexOf('/') + 1);
    if (comm.isEmpty() || (comm.size() == 15 && base.startsWith(comm)))
        return QString::fromLocal8Bit(base.isEmpty() ? comm : base);
    return QString::fromLocal8Bit(comm);
}

QString ExecutableNameOf(qint64 pid)
{
    char target[4096];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 0)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(target, int(n))).fileName();
}

bool ProcessRuns(qint64 pid) { return ::kill(pid_t(pid), 0) == 0 || errno == EPERM; }

// Who wrote the lock, and whether that process still holds it. Qt writes PID, program,
// host, machine id and boot id, one a line; other serial tools write the PID alone
// (UUCP style, in ASCII, padded with blanks).
TSerialLock ReadLock(const QByteArray& content, bool lockedByAProcess)
{
    TSerialLock lock;
    const QByteArrayList lines = content.split('\n');
    bool numeric = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&numeric);
    const QString program = QString::fromUtf8(lines.value(1).trimmed());
    const QString host = QString::fromUtf8(lines.value(2).trimmed());
    const QByteArray machineId = lines.value(3).trimmed();
    const QByteArray bootId = lines.value(4).trimmed();
    if (numeric && pid > 0)
        lock.Holder.Pid = pid;

    if (lockedByAProcess) { // Qt keeps its lock file open and locked while it holds the port
        lock.State = TSerialLock::TState::Held;
    } else if (!lock.Holder.Known()) {
        lock.State = TSerialLock::TState::Stale;
    } else {
        bool sameHost = host.isEmpty() || host == QSysInfo::machineHostName();
        const QByteArray ourMachine = QSysInfo::machineUniqueId();
        if (!machineId.isEmpty() && !ourMachine.isEmpty())
            sameHost = machineId == ourMachine;
        if (!sameHost) {
            // Qt never takes another machine's lock for stale; nor do we.
            lock.State = TSerialLock::TState::Held;
            lock.Holder.Host = host;
            return lock;
        }
        const QString runs = ExecutableNameOf(pid);
        const bool reused = !program.isEmpty() && !runs.isEmpty() && runs != QFileInfo(program).fileName();
        const bool sameBoot = bootId.isEmpty() || bootId == QSysInfo::bootUniqueId();
        lock.State = (sameBoot && !reused && ProcessRuns(pid)) ? TSerialLock::TState::Held
                                                               : TSerialLock::TState::Stale;
    }
    if (lock.State == TSerialLock::TState::Held && lock.Holder.Known()) {
        lock.Holder.Program = ProgramOf(pid);
        if (lock.Holder.Program.isEmpty())
            lock.Holder.Program = QFileInfo(program).fileName();
    }
    return lock;
}

} // namespace

TSerialLock InspectSerialLock(const QString& lockPath)
{
    const QByteArray path = QFile::encodeName(lockPath);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return {}; // no lock file (or none we can see: then Qt cannot see it either)
    if (!S_ISREG(info.st_mode)) {
        // A folder, a symbolic link, a pipe: no program wrote that as its lock.
        TSerialLock lock;
        lock.State = TSerialLock::TState::Stale;
        lock.OwnerUid = info.st_uid;
        return lock;
    }
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Unreadable to us: whether it is alive cannot be told, so it counts as held.
        TSerialLock lock;
        lock.State = TSerialLock::TState::Held;
        lock.OwnerUid = info.st_uid;
        return lock;
    }
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    QByteArray content(4096, '\0');
    const ssize_t n = ::read(fd, content.data(), size_t(content.size()));
    content.resize(n > 0 ? n : 0);
    ::close(fd); // also drops our shared lock at once
    TSerialLock lock = ReadLock(content, locked);
    lock.OwnerUid = info.st_uid;
    return lock;
}

namespace {

// A process that has the device open: another one first, this one only when includeSelf
// and no other has it. One look through /proc answers every port asking at once.
TPortHolder FindProcessWithDeviceOpen(const QString& devicePath, bool includeSelf, bool masterCounts)
{
    const QByteArray device = QFile::encodeName(QFileInfo(devicePath).canonicalFilePath());
    if (device.isEmpty())
        return {};
    const std::shared_ptr<const TOpenDevices> look = TOpenDevices::Fresh();
    qint64 pid = look->FirstWith(device, ::getpid(), masterCounts);
    if (pid == 0 && includeSelf)
        pid = look->FirstWith(device, 0, masterCounts); // no other: this one, if it has it
    TPortHolder found;
    if (pid > 0) {
        found.Pid = pid;
        found.Program = ProgramOf(pid);
    }
    return found;
}

} // namespace

TPortHolder FindPortHolder(const QString& devicePath)
{
    const QString lockPath = SerialLockFilePath(devicePath);
    if (!lockPath.isEmpty()) {
        const TSerialLock lock = InspectSerialLock(lockPath);
        if (lock.State == TSerialLock::TState::Held && lock.Holder.Known())
            return lock.Holder;
    }
    // No lock names it: look for a process that has the device open (as root every
    // process, otherwise the user's own).
    return FindProcessWithDeviceOpen(devicePath, true, true);
}

namespace {

// Only a terminal line is read by whoever has it open: /dev/null and the like are open
// in many programs, and that keeps nobody from them. (Pseudo-terminals have no entry in
// the system's device classes; every other serial device is in "tty".)
bool MayBeTerminal(const QString& devicePath)
{
    struct stat info {};
    if (::stat(QFile::encodeName(devicePath).constData(), &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    char target[4096];
    const QByteArray classLink = "/sys/dev/char/" + QByteArray::number(major(info.st_rdev)) + ':' +
                                 QByteArray::number(minor(info.st_rdev)) + "/subsystem";
    const ssize_t n = ::readlink(classLink.constData(), target, sizeof target);
    return n <= 0 || QByteArray(target, int(n)).endsWith("/tty");
}

} // namespace

TPortHolder FindOtherProcessWithDeviceOpen(const QString& devicePath)
{
    if (!MayBeTerminal(devicePath))
        return {};
    TPortHolder holder = FindProcessWithDeviceOpen(devicePath, false, false);
    holder.OpenWithoutLock = holder.Known();
    return holder;
}
