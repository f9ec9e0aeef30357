#include "ComPort/SerialPortList.h"

#include "ComPort/NameBytes.h"
#include "ComPort/PortProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#ifdef Q_OS_UNIX
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

QString Canonical(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// A record for an existing device, or false when the dialog would not offer it.
bool Examine(const QString& devicePath, TSerialPortRecord& record)
{
    const TPortProbe probe = ProbePort(devicePath);
    switch (probe.Result) {
    case TProbeResult::Free:
        record.Access = TSerialPortRecord::TAccess::Free;
        break;
    case TProbeResult::Busy:
        record.Access = TSerialPortRecord::TAccess::Held;
        break;
    case TProbeResult::NoPermission:
        record.Access = TSerialPortRecord::TAccess::NoPermission;
        break;
    case TProbeResult::Missing:
    case TProbeResult::Failed:
        return false;
    }
    // Other serial tools often hold a port by their lock file alone (none on Windows).
    const QString lockPath = SerialLockFilePath(devicePath);
    if (!lockPath.isEmpty() && InspectSerialLock(lockPath).State == TSerialLock::TState::Held)
        record.Access = TSerialPortRecord::TAccess::Held;
    if (record.Access == TSerialPortRecord::TAccess::Held)
        record.Holder = FindPortHolder(devicePath);
    else if (record.Access == TSerialPortRecord::TAccess::Free) {
        // A program that has it open without any lock would take the device's answers.
        const TPortHolder reader = FindOtherProcessWithDeviceOpen(devicePath);
        if (reader.Known()) {
            record.Access = TSerialPortRecord::TAccess::Held;
            record.Holder = reader;
        }
    }
    record.DevicePath = devicePath;
    record.Links = FindUdevLinks(devicePath);
    return true;
}

void Describe(TSerialPortRecord& record, const std::vector<TAdapterInfo>& adapters)
{
    const QString device = Canonical(record.DevicePath);
    for (const TAdapterInfo& adapter : adapters) {
        if (Canonical(adapter.DevicePath) != device)
            continue;
        record.Description = adapter.Description;
        record.Manufacturer = adapter.Manufacturer;
        record.SerialNumber = adapter.SerialNumber;
        if (adapter.VendorId && adapter.ProductId)
            record.VidPid = QStringLiteral("%1:%2")
                                .arg(*adapter.VendorId, 4, 16, QLatin1Char('0'))
                                .arg(*adapter.ProductId, 4, 16, QLatin1Char('0'));
        return;
    }
}

#ifdef Q_OS_UNIX
// The device number of the terminal that controls this program, from the system's
// record of the process; 0 when it has none.
dev_t ControllingTerminal()
{
    QFile record(QStringLiteral("/proc/self/stat"));
    if (!record.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid pgrp session tty_nr ...": the name may hold spaces and ')'.
    const QByteArray text = record.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
    if (fields.size() < 5)
        return 0;
    const unsigned long long number = fields[4].toULongLong();
    return makedev((number >> 8) & 0xFFF, (number & 0xFF) | ((number >> 12) & 0xFFF00));
}

// Why the file at `info` is no port: this program's own terminal or one of its standard
// streams, where an update would set the user's terminal raw and write into the
// program's own input or output. Empty when it is neither.
QString OwnStreamOrTerminal(const QString& name, const struct stat& info)
{
    const bool device = S_ISCHR(info.st_mode);
    const dev_t terminal = ControllingTerminal();
    if (device && (info.st_rdev == makedev(5, 0) || (terminal != 0 && info.st_rdev == terminal)))
        return QStringLiteral("%1 is the terminal this program runs in, not a device's port").arg(name);
    static const char* const streams[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat stream {};
        if (::fstat(fd, &stream) != 0)
            continue;
        const bool same = device ? S_ISCHR(stream.st_mode) && stream.st_rdev == info.st_rdev
                                 : stream.st_dev == info.st_dev && stream.st_ino == info.st_ino;
        if (same)
            return QStringLiteral("%1 is this program's %2, not a device's port").arg(name, QLatin1String(streams[fd]));
    }
    return {};
}
#endif

} // namespace

QString TSerialPortRecord::Details() const
{
    QStringList parts;
    for (const QString& part : {Description, Manufacturer})
        if (!part.isEmpty() && !parts.contains(part))
            parts << part;
    if (!SerialNumber.isEmpty())
        parts << QStringLiteral("serial ") + SerialNumber;
    if (!VidPid.isEmpty())
        parts << VidPid;
    return parts.join(QStringLiteral(", "));
}

std::vector<TSerialPortRecord> ListSerialPorts(const TPortTable& table, TPortScope scope)
{
    const std::vector<TAdapterInfo> adapters = table.Adapters();
    std::vector<TSerialPortRecord> records;
    QStringList listed; // canonical paths
    for (int n = TPortTable::FirstPort; n <= TPortTable::LastPort; ++n) {
        const QString path = table.DevicePath(n);
        TSerialPortRecord record;
        if (path.isEmpty() || !Examine(path, record))
            continue;
        record.ComNumber = n;
        Describe(record, adapters);
        records.push_back(record);
        listed << Canonical(path);
    }
    if (scope == TPortScope::TableOnly)
        return records;

    QStringList others;
    for (const TAdapterInfo& adapter : adapters)
        if (!listed.contains(Canonical(adapter.DevicePath)) && !others.contains(adapter.DevicePath))
            others << adapter.DevicePath;
    std::sort(others.begin(), others.end());
    for (const QString& path : others) {
        TSerialPortRecord record;
        if (!Examine(path, record))
            continue;
        Describe(record, adapters);
        records.push_back(record);
    }
    return records;
}

TPortArgument ResolvePortArgument(const QString& argument, const TPortTable& table)
{
    TPortArgument resolved;
    static const QRegularExpression url(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    if (url.match(argument).hasMatch()) {
        resolved.DevicePath = argument; // the port opens it, or says why not
        resolved.Identity = argument;
        return resolved;
    }
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]+)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch com = comName.match(argument);
    QString path = argument;
    if (com.hasMatch()) {
        const int n = com.captured(1).toInt();
        path = (n >= TPortTable::FirstPort && n <= TPortTable::LastPort) ? table.DevicePath(n) : QString();
        if (path.isEmpty()) {
            resolved.Problem = TPortArgument::TProblem::NotAPort;
            resolved.ProblemText = QStringLiteral("%1 is not a port of this program (COM%2 to COM%3)")
                                       .arg(argument)
                                       .arg(TPortTable::FirstPort)
                                       .arg(TPortTable::LastPort);
            return resolved;
        }
    }
#ifdef Q_OS_WIN
    resolved.DevicePath = path;
    resolved.Identity = path.toUpper();
#else
    else if (!argument.contains(QLatin1Char('/'))) {
        // Qt would look for it in /dev, and a probe in the current folder: neither is asked for.
        resolved.Problem = TPortArgument::TProblem::NotAPort;
        resolved.ProblemText = QStringLiteral("%1 is not a port: give COM%2 … COM%3 or a device path")
                                   .arg(ShownName(argument))
                                   .arg(TPortTable::FirstPort)
                                   .arg(TPortTable::LastPort);
        return resolved;
    }
    const QByteArray bytes = EncodeName(path);
    struct stat info {};
    if (::stat(bytes.constData(), &info) != 0) {
        resolved.Problem = TPortArgument::TProblem::Missing;
        resolved.DevicePath = QDir::cleanPath(QDir::current().absoluteFilePath(path));
        resolved.Identity = resolved.DevicePath;
        resolved.ProblemText = com.hasMatch()
                                   ? QStringLiteral("No such serial device: %1 (%2)").arg(path, argument.toUpper())
                                   : QStringLiteral("No such serial device: %1").arg(ShownName(path));
        return resolved;
    }
    resolved.ProblemText = OwnStreamOrTerminal(ShownName(argument), info);
    if (!resolved.ProblemText.isEmpty()) {
        resolved.Problem = TPortArgument::TProblem::NotAPort;
        return resolved;
    }
    // The device's own name: Qt names its lock file after it, as other serial tools do.
    if (char* real = ::realpath(bytes.constData(), nullptr)) {
        resolved.DevicePath = DecodeName(real);
        std::free(real);
    } else {
        resolved.DevicePath = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    }
    resolved.Identity = S_ISCHR(info.st_mode)
                            ? QStringLiteral("device %1:%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev))
                            : QStringLiteral("file %1:%2").arg(info.st_dev).arg(info.st_ino);
#endif
    for (int n = TPortTable::FirstPort; n <= TPortTable::LastPort && resolved.ComNumber == 0; ++n) {
        const QString candidate = table.DevicePath(n);
        if (!candidate.isEmpty() && Canonical(candidate) == resolved.DevicePath)
            resolved.ComNumber = n;
    }
    return resolved;
}
