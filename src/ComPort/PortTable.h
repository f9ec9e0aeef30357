#pragma once

// Which device stands behind "COMn", and what the system knows of the adapters. The
// program uses the fixed table of its platform; tests hand the component a table of
// their own.

#include <QString>
#include <map>
#include <optional>
#include <vector>

// What the system tells of the adapter behind a serial device (USB descriptors).
struct TAdapterInfo {
    QString DevicePath;
    QString Description;
    QString Manufacturer;
    QString SerialNumber;
    std::optional<quint16> VendorId;
    std::optional<quint16> ProductId;
};

class TPortTable {
public:
    static constexpr int FirstPort = 1;
    static constexpr int LastPort = 50; // a higher number is never offered by the dialog
    static constexpr int HighestComNumber = 65535; // the port's ComNumber is 16 bits

    // Linux: COM1-10 = /dev/ttyS0-9, COM11-30 = /dev/ttyUSB0-19, COM31-50 = /dev/ttyACM0-19.
    // Windows: COMn is the system's COMn, of any number (production PCs pass COM50 soon:
    // every new adapter's serial number gets a new one).
    static TPortTable SystemPorts();

    void Set(int comNumber, const QString& devicePath);
    // Every COMn beyond the table's too: its device path is `pattern` with the number for
    // %1. Empty (the default): only the table's numbers are ports.
    void SetAnyComNumber(const QString& pattern) { AnyNumberPattern = pattern; }
    bool TakesAnyComNumber() const { return !AnyNumberPattern.isEmpty(); }
    // Empty when the number has no device.
    QString DevicePath(int comNumber) const;
    // The COM number whose device path this is (in any letter case beyond the table), 0
    // when none.
    int ComNumberOf(const QString& devicePath) const;

    // The system's adapters (Qt's list, which knows no pseudo-terminals), unless replaced.
    void SetAdapters(std::vector<TAdapterInfo> adapters) { AdapterList = std::move(adapters); }
    std::vector<TAdapterInfo> Adapters() const;

private:
    std::map<int, QString> Paths;
    QString AnyNumberPattern;
    std::optional<std::vector<TAdapterInfo>> AdapterList;
};

// The adapters the system knows (Qt's list on Linux; the device manager's COM ports,
// through SetupAPI, on Windows).
std::vector<TAdapterInfo> SystemAdapters();

// The system's adapters, asked for when first needed and then kept: the list walks the
// system's serial devices, which costs more than anything else in identifying a port, so
// a run of many devices looks once.
class TSystemAdapters {
public:
    const std::vector<TAdapterInfo>& List();
    // The next List() looks again (devices came or went).
    void Forget() { Known.reset(); }

private:
    std::optional<std::vector<TAdapterInfo>> Known;
};
