/*
 * Builds the list of serial ports shown to the user, and turns a port named by the user into a
 * device. ListSerialPorts probes each path of the port table, adds who holds it and what the
 * adapter says of itself, then does the same for adapters the table did not cover.
 * ResolvePortArgument goes from a name to a device and from there back to its COM number. Both
 * compare devices by canonical path, so that a link and its target count as one.
 */
#include "ComPort/SerialPortList.h"

#include "ComPort/DevicePath.h"
#include "ComPort/NameBytes.h"
#include "ComPort/PortProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

namespace {

// canonicalFilePath() is empty for a path that does not exist; the path itself is returned then,
// so that two different missing names never compare as equal.
QString Canonical(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// A record for an existing device, or false when the dialog would not offer it.
bool Examine(const QString& devicePath, TSerialPortRecord& record)
{
    const TPortProbe probe = ProbePort(devicePath);
    // Not the last word on Access: a port that probes as Free can still become Held below, by a
    // lock file or by a process that has it open.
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
    // A held lock outranks the probe's answer, NoPermission included: such a port is shown as
    // held, and its holder is looked up.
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

// Takes the first adapter that is the same device, by canonical path. Without a match the fields
// stay empty, and so does Details().
void Describe(TSerialPortRecord& record, const std::vector<TAdapterInfo>& adapters)
{
    const QString device = Canonical(record.DevicePath);
    for (const TAdapterInfo& adapter : adapters) {
        if (Canonical(adapter.DevicePath) != device)
            continue;
        record.Description = adapter.Description;
        record.Manufacturer = adapter.Manufacturer;
        record.SerialNumber = adapter.SerialNumber;
        // Both ids are needed. Each is padded to four hex digits: vendor 0x403 and product 0x6001
        // give "0403:6001".
        if (adapter.VendorId && adapter.ProductId)
            record.VidPid = QStringLiteral("%1:%2")
                                .arg(*adapter.VendorId, 4, 16, QLatin1Char('0'))
                                .arg(*adapter.ProductId, 4, 16, QLatin1Char('0'));
        return;
    }
}


} // namespace

QString TSerialPortRecord::Details() const
{
    QStringList parts;
    // An adapter that gives the same text as description and manufacturer shows it once.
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
        // A number without a path is passed over before any probe.
        if (path.isEmpty() || !Examine(path, record))
            continue;
        record.ComNumber = n;
        Describe(record, adapters);
        records.push_back(record);
        // Holds only ports that were listed: one that Examine turned down is not in it, and is
        // tried again below if an adapter names it.
        listed << Canonical(path);
    }
    if (scope == TPortScope::TableOnly)
        return records;

    // The system's other ports: COM ports beyond the table's (Windows) in number order,
    // then devices without a COM number, by path.
    QStringList others;
    for (const TAdapterInfo& adapter : adapters)
        if (!listed.contains(Canonical(adapter.DevicePath)) && !others.contains(adapter.DevicePath))
            others << adapter.DevicePath;
    // Ports with a number come before those without (0), and the path decides between equal
    // numbers. COM60, COM101 and an unnumbered device come out in that order, where sorting by
    // text would put COM101 before COM60.
    std::sort(others.begin(), others.end(), [&table](const QString& a, const QString& b) {
        const int na = table.ComNumberOf(a);
        const int nb = table.ComNumberOf(b);
        if ((na == 0) != (nb == 0))
            return na != 0;
        return na != nb ? na < nb : a < b;
    });
    for (const QString& path : others) {
        TSerialPortRecord record;
        if (!Examine(path, record))
            continue;
        record.ComNumber = table.ComNumberOf(path);
        Describe(record, adapters);
        records.push_back(record);
    }
    return records;
}

TPortArgument ResolvePortArgument(const QString& argument, const TPortTable& table)
{
    TPortArgument resolved;
    // The "://" is required, so "COM3" and "/dev/ttyS0" go on to the checks below. A URL returns
    // here with ComNumber 0, as the table is not asked about it.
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
        bool number = false;
        // The pattern allows any count of digits: "COM99999999999" matches but does not fit an
        // int, so toInt clears `number` and the empty path leads to the refusal below.
        const int n = com.captured(1).toInt(&number);
        path = number ? table.DevicePath(n) : QString();
        if (path.isEmpty()) {
            resolved.Problem = TPortArgument::TProblem::NotAPort;
            resolved.ProblemText =
                table.TakesAnyComNumber()
                    ? QStringLiteral("%1 is not a port: COM ports are numbered from COM%2 (--list-ports lists them)")
                          .arg(argument)
                          .arg(TPortTable::FirstPort)
                    : QStringLiteral("%1 is not a port of this program (COM%2 to COM%3)")
                          .arg(argument)
                          .arg(TPortTable::FirstPort)
                          .arg(TPortTable::LastPort);
            return resolved;
        }
    }
    if (!ResolveDevicePath(argument, path, com.hasMatch(), resolved))
        return resolved;
    // Stops at the first match: when two table numbers lead to the same device, the lower one is
    // taken.
    for (int n = TPortTable::FirstPort; n <= TPortTable::LastPort && resolved.ComNumber == 0; ++n) {
        // A name that does not exist is its own canonical name: one look at it (not one
        // per part of its path) tells, for the table's fifty names and every port.
        const QString candidate = table.DevicePath(n);
        // Equal text settles it without touching the file system; links are followed only for a
        // candidate that exists.
        if (!candidate.isEmpty() && (candidate == resolved.DevicePath ||
                                     (QFileInfo::exists(candidate) && Canonical(candidate) == resolved.DevicePath)))
            resolved.ComNumber = n;
    }
    // Beyond the table: by its COM name, or the path as given (before links are followed).
    if (resolved.ComNumber == 0)
        resolved.ComNumber = com.hasMatch() ? com.captured(1).toInt() : table.ComNumberOf(path);
    // Last try, with links followed: a link may have no number of its own while the device it
    // leads to has one.
    if (resolved.ComNumber == 0)
        resolved.ComNumber = table.ComNumberOf(resolved.DevicePath);
    return resolved;
}
