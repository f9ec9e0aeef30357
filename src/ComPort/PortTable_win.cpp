#include "ComPort/PortTable.h"

#include "ComPort/UsbDeviceIds.h"
#include "ComPort/WinPortNames.h"

#include <QRegularExpression>
#include <QStringList>
#include <iterator>
#include <vector>

// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>
// clang-format on

TPortTable TPortTable::SystemPorts()
{
    // COMn is the system's COMn, of any number; the dialog offers the first fifty.
    TPortTable table;
    for (int n = FirstPort; n <= LastPort; ++n)
        table.Set(n, WinPortNames::ComDevicePattern().arg(n));
    table.SetAnyComNumber(WinPortNames::ComDevicePattern());
    return table;
}

namespace {

// The device class "Ports" (COM and LPT), {4D36E978-E325-11CE-BFC1-08002BE10318}.
const GUID PortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The serial ports' device interface ({86E0D1E0-8089-11D0-9CE4-08003E301F73}): also
// ports of drivers that put them in a class other than "Ports" (modems, some USB CDC).
const GUID ComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// The product name the USB device reports ("FT232R USB UART"), where the driver's
// description is a generic "USB Serial Port".
const DEVPROPKEY BusReportedDeviceDesc = {
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 4};

// A device's text property; a multi-string's parts separated by NULs.
QString RegistryText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    DWORD type = 0;
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<PBYTE>(buffer.data()),
                                             DWORD(buffer.size() * sizeof(wchar_t)), nullptr) ||
        (type != REG_SZ && type != REG_MULTI_SZ))
        return {};
    QString text = QString::fromWCharArray(buffer.data(), int(buffer.size()));
    while (text.endsWith(QChar(u'\0')))
        text.chop(1);
    return text;
}

QStringList MultiText(const QString& raw)
{
    QStringList parts;
    for (const QString& part : raw.split(QChar(u'\0')))
        if (!part.isEmpty())
            parts << part;
    return parts;
}

QString FirstText(const QString& raw)
{
    const QStringList parts = MultiText(raw);
    return parts.isEmpty() ? QString() : parts.first();
}

QString PropertyText(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key)
{
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    ::SetupDiGetDevicePropertyW(set, &device, &key, &type, nullptr, 0, &size, 0);
    if (size == 0 || type != DEVPROP_TYPE_STRING)
        return {};
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDevicePropertyW(set, &device, &key, &type, reinterpret_cast<PBYTE>(buffer.data()),
                                     DWORD(buffer.size() * sizeof(wchar_t)), nullptr, 0))
        return {};
    return QString::fromWCharArray(buffer.data());
}

// "COM5" of the device's registry key; empty for a port that is no COM port (LPT1).
QString PortName(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(name), &size);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return {};
    const QString port = QString::fromWCharArray(name).trimmed();
    static const QRegularExpression comName(QStringLiteral("^COM[0-9]+$"), QRegularExpression::CaseInsensitiveOption);
    return comName.match(port).hasMatch() ? port.toUpper() : QString();
}

QString InstanceId(DEVINST instance)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return {};
    return QString::fromWCharArray(id);
}

void AddPorts(HDEVINFO set, std::vector<TAdapterInfo>& adapters)
{
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        const QString port = PortName(set, device);
        if (port.isEmpty())
            continue;
        TAdapterInfo adapter;
        adapter.DevicePath = WinPortNames::ComDevicePattern().arg(port.mid(3));
        bool known = false;
        for (const TAdapterInfo& other : adapters)
            known = known || other.DevicePath == adapter.DevicePath;
        if (known)
            continue;
        DEVINST parent = 0;
        const QString parentId =
            ::CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS ? InstanceId(parent) : QString();
        const TUsbDeviceIds ids = ParseUsbDeviceIds(InstanceId(device.DevInst),
                                                    MultiText(RegistryText(set, device, SPDRP_HARDWAREID)), parentId);
        adapter.VendorId = ids.VendorId;
        adapter.ProductId = ids.ProductId;
        adapter.SerialNumber = ids.SerialNumber;
        adapter.Manufacturer = FirstText(RegistryText(set, device, SPDRP_MFG));
        adapter.Description = PropertyText(set, device, BusReportedDeviceDesc);
        if (adapter.Description.isEmpty())
            adapter.Description = FirstText(RegistryText(set, device, SPDRP_DEVICEDESC));
        adapters.push_back(adapter);
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

bool IsComName(const QString& name)
{
    static const QRegularExpression comName(QStringLiteral("^COM[1-9][0-9]*$"), QRegularExpression::CaseInsensitiveOption);
    return comName.match(name).hasMatch();
}

// The COM names the system has, also of ports no device manager entry tells of (a
// virtual port's driver, Wine's mapped ports): its device names, and the serial ports'
// registry list HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
QStringList SystemComNames()
{
    QStringList names;
    std::vector<wchar_t> all(1 << 16);
    DWORD got = 0;
    while ((got = ::QueryDosDeviceW(nullptr, all.data(), DWORD(all.size()))) == 0 &&
           ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && all.size() < (1u << 24))
        all.resize(all.size() * 4);
    for (DWORD i = 0; i < got && all[i] != L'\0';) {
        const QString name = QString::fromWCharArray(&all[i]);
        i += DWORD(name.size()) + 1;
        if (IsComName(name) && !names.contains(name.toUpper()))
            names << name.toUpper();
    }
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            wchar_t value[256];
            wchar_t data[64] = {};
            DWORD valueSize = DWORD(std::size(value));
            DWORD dataSize = sizeof data - sizeof(wchar_t);
            DWORD type = 0;
            const LONG status = ::RegEnumValueW(key, i, value, &valueSize, nullptr, &type,
                                                reinterpret_cast<LPBYTE>(data), &dataSize);
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            if (status != ERROR_SUCCESS || type != REG_SZ)
                continue;
            const QString name = QString::fromWCharArray(data).trimmed().toUpper();
            if (IsComName(name) && !names.contains(name))
                names << name;
        }
        ::RegCloseKey(key);
    }
    return names;
}

} // namespace

// The COM ports the system's device manager knows, with what their devices tell of
// themselves: the product and maker, and of a USB adapter its VID:PID and serial number.
std::vector<TAdapterInfo> SystemAdapters()
{
    std::vector<TAdapterInfo> adapters;
    AddPorts(::SetupDiGetClassDevsW(&PortsClass, nullptr, nullptr, DIGCF_PRESENT), adapters);
    AddPorts(::SetupDiGetClassDevsW(&ComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
             adapters);
    // Every other COM name of the system, with nothing known of its adapter.
    for (const QString& name : SystemComNames()) {
        TAdapterInfo adapter;
        adapter.DevicePath = WinPortNames::ComDevicePattern().arg(name.mid(3));
        bool known = false;
        for (const TAdapterInfo& other : adapters)
            known = known || other.DevicePath.compare(adapter.DevicePath, Qt::CaseInsensitive) == 0;
        if (!known)
            adapters.push_back(adapter);
    }
    return adapters;
}
