#include "ComPort/DeviceLock.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/PortProbe.h"
#include "ComPort/SerialLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Which file a name stands for; two looks at one name agree only for the very same file.
struct TFileIdentity {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    mode_t Mode = 0;
    bool operator==(const TFileIdentity& other) const
    {
        return Exists == other.Exists && Device == other.Device && Inode == other.Inode;
    }
};

TFileIdentity IdentityOf(const struct stat& info) { return {true, info.st_dev, info.st_ino, info.st_mode}; }

TFileIdentity IdentityOf(const QByteArray& path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 ? IdentityOf(info) : TFileIdentity{};
}

TFileIdentity IdentityOf(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? IdentityOf(info) : TFileIdentity{};
}

// A verdict on the lock file, and the file it is about.
struct TJudgedLock {
    TSerialLock Lock;
    TFileIdentity File;
};

TJudgedLock Judge(const QString& lockPath)
{
    const QByteArray path = QFile::encodeName(lockPath);
    for (int look = 0; look < 20; ++look) {
        const TFileIdentity before = IdentityOf(path);
        if (!before.Exists)
            return {};
        const TSerialLock lock = InspectSerialLock(lockPath);
        if (IdentityOf(path) == before)
            return {lock, before};
    }
    // Replaced again and again while we look: someone is busy with it.
    TJudgedLock busy;
    busy.Lock.State = TSerialLock::TState::Held;
    return busy;
}

// What QLockFile writes (PID, executable's name, host, machine and boot ids), so that Qt
// programs take our lock for a live one; UUCP readers read the PID at its start.
QByteArray LockContent()
{
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    const QString program = n > 0 ? QFileInfo(QFile::decodeName(QByteArray(target, int(n)))).fileName() : QString();
    return QByteArray::number(qint64(::getpid())) + '\n' + QFile::encodeName(program) + '\n' +
           QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n' +
           QSysInfo::bootUniqueId() + '\n';
}

// Our complete lock file under a temporary name in the lock folder (a hard link must stay
// on one file system), flock()ed before any other program can see it under the lock's
// name, as Qt's lock holders do. The descriptor, or -1 with errno set.
int WriteTemporaryLock(const QString& lockPath, QByteArray* temporaryPath)
{
    QByteArray name = QFile::encodeName(QFileInfo(lockPath).absolutePath()) + "/LTMP.XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    const QByteArray content = LockContent();
    if (::fchmod(fd, 0644) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::write(fd, content.constData(), size_t(content.size())) != content.size()) {
        const int error = errno ? errno : ENOSPC;
        ::unlink(name.constData());
        ::close(fd);
        errno = error;
        return -1;
    }
    *temporaryPath = name;
    return fd;
}

int RemoveName(const QByteArray& path, const TFileIdentity& file)
{
    const int result = S_ISDIR(file.Mode) ? ::rmdir(path.constData()) : ::unlink(path.constData());
    return result == 0 || errno == ENOENT ? 0 : errno;
}

int ExchangeNames(const QByteArray& a, const QByteArray& b)
{
    return ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Puts our temporary file in the stale file's place, if the name still stands for the
// very file judged stale. 0: ours stands at the name (the temporary name is gone);
// EAGAIN: the name stands for another file now, judge again; else the system's error.
int ReplaceStaleLock(const QString& lockPath, const TFileIdentity& judged, const QByteArray& temporary)
{
    // Qt removes a stale lock only while it holds "<lock>.rmlock"; so do we, or a Qt
    // program could remove our fresh lock in the belief that it removes the stale one.
    QLockFile guard(lockPath + QLatin1String(".rmlock"));
    if (!guard.tryLock(0) && guard.error() == QLockFile::LockFailedError) {
        QThread::msleep(2);
        return EAGAIN; // another program is removing it this moment
    }
    const QByteArray path = QFile::encodeName(lockPath);
    if (!(IdentityOf(path) == judged))
        return EAGAIN;

    // In one step: ours under the lock's name, what stood there under the temporary one.
    // The name is never free, so no other program can take it in between.
    int error = ExchangeNames(temporary, path);
    if (error == 0) {
        if (IdentityOf(temporary) == judged) {
            error = RemoveName(temporary, judged);
            if (error == 0)
                return 0;
        } else {
            error = EAGAIN; // another program replaced it since we judged: its file goes back
        }
        ExchangeNames(temporary, path);
        return error;
    }
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error; // EPERM: another user's file in a sticky folder

    // A file system without exchange: move it aside, and put back what is not the file judged.
    const QByteArray aside = temporary + ".stale";
    if (::rename(path.constData(), aside.constData()) != 0)
        return errno == ENOENT ? EAGAIN : errno;
    const TFileIdentity moved = IdentityOf(aside);
    if (!(moved == judged)) {
        if (S_ISDIR(moved.Mode) ? ::rename(aside.constData(), path.constData()) == 0
                                : ::link(aside.constData(), path.constData()) == 0)
            ::unlink(aside.constData());
        return EAGAIN;
    }
    error = RemoveName(aside, judged);
    if (error != 0) {
        ::rename(aside.constData(), path.constData());
        return error;
    }
    if (::link(temporary.constData(), path.constData()) != 0)
        return errno == EEXIST ? EAGAIN : errno;
    ::unlink(temporary.constData());
    return 0;
}

[[noreturn]] void ThrowStaleLock(const QString& lockPath, const QString& devicePath, uint ownerUid, int error)
{
    if (!QFileInfo::exists(devicePath))
        throw EBadId();
    const QString owner = UserName(ownerUid);
    const QString who = ownerUid == 0 ? QStringLiteral("as root") : QStringLiteral("as root or as user ") + owner;
    throw EStaleLock(QStringLiteral("Lock file %1 blocks %2: it names no running program, but it belongs to "
                                    "user %3 and this user may not remove it (%4). Remove it %5 "
                                    "(rm %1), then try again.")
                         .arg(lockPath, devicePath, owner, SystemErrorText(error), who)
                         .toStdString());
}

[[noreturn]] void ThrowHeld(const TSerialLock& lock, const QString& devicePath)
{
    throw EAlreadyOpen(lock.Holder.Known() ? lock.Holder : FindPortHolder(devicePath), false);
}

} // namespace

TDeviceLock TDeviceLock::Take(const QString& devicePath)
{
    TDeviceLock taken;
    taken.DevicePath = devicePath;
    const QString lockPath = SerialLockFilePath(devicePath);
    if (lockPath.isEmpty())
        return taken; // no lock folder at all: Qt's own error says so

    QByteArray temporary; // our lock file's name until it stands at the lock's name
    int fd = -1;
    auto dropTemporary = qScopeGuard([&] {
        if (!temporary.isEmpty())
            ::unlink(temporary.constData());
        if (fd >= 0)
            ::close(fd);
    });
    const QByteArray path = QFile::encodeName(lockPath);
    bool holding = false;
    for (int attempt = 0; attempt < 200 && !holding; ++attempt) {
        const TJudgedLock judged = Judge(lockPath);
        if (judged.Lock.State == TSerialLock::TState::Held)
            ThrowHeld(judged.Lock, devicePath);
        if (fd < 0 && (fd = WriteTemporaryLock(lockPath, &temporary)) < 0) {
            const int error = errno;
            if (judged.Lock.State == TSerialLock::TState::Stale)
                ThrowStaleLock(lockPath, devicePath, judged.Lock.OwnerUid, error);
            throw EInOutError(error, QStringLiteral("I/O error %1: %2 creating lock file %3")
                                         .arg(error)
                                         .arg(SystemErrorText(error), lockPath)
                                         .toStdString());
        }
        if (judged.Lock.State == TSerialLock::TState::None) {
            // Appears whole, or not at all: a lock that came meanwhile stays untouched.
            if (::link(temporary.constData(), path.constData()) == 0) {
                ::unlink(temporary.constData());
                holding = true;
            } else if (errno != EEXIST) {
                const int error = errno;
                throw EInOutError(error, QStringLiteral("I/O error %1: %2 creating lock file %3")
                                             .arg(error)
                                             .arg(SystemErrorText(error), lockPath)
                                             .toStdString());
            }
        } else {
            const int error = ReplaceStaleLock(lockPath, judged.File, temporary);
            if (error == 0)
                holding = true;
            else if (error != EAGAIN)
                ThrowStaleLock(lockPath, devicePath, judged.Lock.OwnerUid, error);
        }
    }
    if (!holding)
        throw EAlreadyOpen(); // the lock file kept changing under our hands
    temporary.clear();
    taken.Fd = fd;
    fd = -1;
    taken.LockPath = lockPath;

    // A program that has the device open without any lock would take the device's answers.
    const TPortHolder reader = FindOtherProcessWithDeviceOpen(devicePath);
    if (reader.Known())
        throw EAlreadyOpen(reader, true);

    taken.Alias = std::make_unique<QTemporaryDir>(QDir::tempPath() + QLatin1String("/belvoran-port-XXXXXX"));
    if (!taken.Alias->isValid() || !QFile::link(devicePath, taken.OpenPath())) {
        // No private name for Qt: let Qt take its own lock under the device's name, as
        // it would without us (ours would stand in its way).
        taken.Alias.reset();
        taken.Release();
        taken.DevicePath = devicePath;
    }
    return taken;
}

void TDeviceLock::Release()
{
    if (Fd >= 0) {
        const QByteArray path = QFile::encodeName(LockPath);
        if (IdentityOf(Fd) == IdentityOf(path)) // never another program's file
            ::unlink(path.constData());
        ::close(Fd); // also drops our flock
        Fd = -1;
    }
    Alias.reset();
}
