// What the Windows device ids of a COM port's device tell of its USB adapter: VID:PID
// and serial number, from the forms the system and the common drivers give them.

#include "ComPort/UsbDeviceIds.h"

#include <QtTest>

// Checks ParseUsbDeviceIds against a table of id strings. Qt Test runs parsed() once for each row
// that parsed_data() adds, pairing the two by the _data suffix. A row holds the three inputs and
// the expected vendor:product pair and serial number; rows share no state, so a new id form needs
// only a new row.
class TestUsbDeviceIds : public QObject {
    Q_OBJECT
private slots:
    // Values in a row must follow the order of the addColumn calls, and parsed() fetches them by
    // the same names and types.
    void parsed_data()
    {
        QTest::addColumn<QString>("instanceId");
        QTest::addColumn<QStringList>("hardwareIds");
        QTest::addColumn<QString>("parentId");
        QTest::addColumn<QString>("vidPid"); // "0403:6001", empty when unknown
        QTest::addColumn<QString>("serial");

        QTest::newRow("usb device, its serial number last")
            << "USB\\VID_10C4&PID_EA60\\0001" << QStringList{"USB\\VID_10C4&PID_EA60&REV_0100", "USB\\VID_10C4&PID_EA60"}
            << "USB\\ROOT_HUB30\\4&2F1A3B&0&0" << "10c4:ea60" << "0001";
        QTest::newRow("no serial number: the system made the last part up")
            << "USB\\VID_067B&PID_2303\\5&2A8B3C1&0&2" << QStringList{"USB\\VID_067B&PID_2303&REV_0300"}
            << "USB\\ROOT_HUB30\\4&2F1A3B&0&0" << "067b:2303" << "";
        // The parent's pair 05e3:0610 differs from the device's 067b:2303, so its HUB0001 must not
        // be taken as the serial.
        QTest::newRow("a hub above is not the adapter")
            << "USB\\VID_067B&PID_2303\\5&2A8B3C1&0&2" << QStringList{}
            << "USB\\VID_05E3&PID_0610\\HUB0001" << "067b:2303" << "";
        // Here the parent has the same 2341:8036, so its last part counts; the function's own
        // 6&1F2E3D4&0&0000 does not.
        QTest::newRow("function of a composite device: the composite's serial number")
            << "USB\\VID_2341&PID_8036&MI_00\\6&1F2E3D4&0&0000"
            << QStringList{"USB\\VID_2341&PID_8036&REV_0100&MI_00", "USB\\VID_2341&PID_8036&MI_00"}
            << "USB\\VID_2341&PID_8036\\HIDPC123" << "2341:8036" << "HIDPC123";
        // ABC follows an MI_ part, so it is not taken although it has no ampersand; the parent's
        // 5&11&0&1 is no serial either, which leaves none.
        QTest::newRow("function whose last part looks like a serial number")
            << "USB\\VID_2341&PID_8036&MI_02\\ABC" << QStringList{} << "USB\\VID_2341&PID_8036\\5&11&0&1"
            << "2341:8036" << "";
        QTest::newRow("ftdi's bus: the serial without the channel letter")
            << "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000" << QStringList{"FTDIBUS\\COMPORT&VID_0403&PID_6001"}
            << "USB\\VID_0403&PID_6001\\A50285BI" << "0403:6001" << "A50285BI";
        // With no parent to compare, FT4XYZB must still lose its last letter.
        QTest::newRow("ftdi's bus, second channel, parent unknown")
            << "FTDIBUS\\VID_0403+PID_6010+FT4XYZB\\0000" << QStringList{} << "" << "0403:6010" << "FT4XYZ";
        QTest::newRow("lower case hex digits")
            << "USB\\VID_1a86&PID_7523\\5&1&0&3" << QStringList{} << "" << "1a86:7523" << "";
        // The first hardware id has no pair, so the search must go on to the second.
        QTest::newRow("vid:pid only in the hardware ids")
            << "ROOT\\PORTS\\0000" << QStringList{"root\\vendor", "USB\\VID_16C0&PID_0483"} << "" << "16c0:0483" << "";
        QTest::newRow("built-in port: nothing")
            << "ACPI\\PNP0501\\1" << QStringList{"ACPI\\PNP0501", "*PNP0501"} << "ACPI\\PNP0A08\\0" << "" << "";
        QTest::newRow("bluetooth's form is not usb's")
            << "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001005D_PID&223B\\7&1&0&001122334455_C00000000"
            << QStringList{"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&223b"} << "" << "" << "";
        // Three digits in one id and five in the other: only exactly four count.
        QTest::newRow("too few hex digits")
            << "USB\\VID_403&PID_6001\\X1" << QStringList{"USB\\VID_04031&PID_6001"} << "" << "" << "";
        QTest::newRow("nothing at all") << "" << QStringList{} << "" << "" << "";
    }
    void parsed()
    {
        QFETCH(QString, instanceId);
        QFETCH(QStringList, hardwareIds);
        QFETCH(QString, parentId);
        QFETCH(QString, vidPid);
        QFETCH(QString, serial);
        const TUsbDeviceIds ids = ParseUsbDeviceIds(instanceId, hardwareIds, parentId);
        // A failed QCOMPARE returns from the slot, so the optionals are dereferenced below only
        // when they hold values.
        QCOMPARE(ids.VendorId.has_value(), !vidPid.isEmpty());
        QCOMPARE(ids.ProductId.has_value(), !vidPid.isEmpty());
        // Padded to four lower-case digits, 0x403 becomes "0403"; the expected column must be
        // written that way.
        if (!vidPid.isEmpty())
            QCOMPARE(QStringLiteral("%1:%2")
                         .arg(*ids.VendorId, 4, 16, QLatin1Char('0'))
                         .arg(*ids.ProductId, 4, 16, QLatin1Char('0')),
                     vidPid);
        QCOMPARE(ids.SerialNumber, serial);
    }
};

QTEST_GUILESS_MAIN(TestUsbDeviceIds)
#include "tst_usbdeviceids.moc"
