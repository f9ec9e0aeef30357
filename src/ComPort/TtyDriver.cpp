#include "ComPort/TtyDriver.h"

#include <QFileInfo>
#include <QSet>
#include <cstdlib>
#include <linux/serial.h>
#include <sys/ioctl.h>

QString TtyDriverName(const QString& devicePath, const QString& sysfsRoot)
{
    // A link such as /dev/serial/by-id/usb-FTDI_...-port0 names the tty it points to.
    const QString resolved = QFileInfo(devicePath).canonicalFilePath();
    if (resolved.isEmpty())
        return {};
    const QString tty = QFileInfo(resolved).fileName();
    const QString driver =
        QFileInfo(sysfsRoot + QStringLiteral("/class/tty/") + tty + QStringLiteral("/device/driver")).canonicalFilePath();
    return driver.isEmpty() ? QString() : QFileInfo(driver).fileName();
}

TLineKind DriverLineKind(const QString& driverName)
{
    // UARTs of the machine (the 8250 family and other built-in ones) and the usb-serial
    // drivers of UART bridge chips. Not here, and so unpaced: cdc_acm (a device that is
    // its own USB end, often with no wire at the set rate), the usb-serial modem drivers
    // (option, qcserial, usb_wwan), usbserial_generic, anything not known.
    static const QSet<QString> physical = {
        // built-in UARTs
        QStringLiteral("serial8250"), QStringLiteral("serial"), QStringLiteral("8250_pnp"),
        QStringLiteral("8250_pci"), QStringLiteral("8250_lpss"), QStringLiteral("8250_mid"),
        QStringLiteral("8250_exar"), QStringLiteral("exar_serial"), QStringLiteral("dw-apb-uart"),
        QStringLiteral("of_serial"), QStringLiteral("omap8250"), QStringLiteral("uart-pl011"),
        QStringLiteral("bcm2835-aux-uart"), QStringLiteral("imx-uart"), QStringLiteral("msm_serial"),
        QStringLiteral("sc16is7xx"), QStringLiteral("max310x"),
        // USB–UART bridges
        QStringLiteral("ftdi_sio"), QStringLiteral("cp210x"), QStringLiteral("ch341"), QStringLiteral("ch341-uart"),
        QStringLiteral("pl2303"), QStringLiteral("ark3116"), QStringLiteral("belkin"), QStringLiteral("f81232"),
        QStringLiteral("f81534"), QStringLiteral("mct_u232"), QStringLiteral("mos7720"), QStringLiteral("mos7840"),
        QStringLiteral("oti6858"), QStringLiteral("spcp8x5"), QStringLiteral("ti_usb_3410_5052"),
        QStringLiteral("kl5kusb105"), QStringLiteral("xr_serial"), QStringLiteral("mxuport"),
        QStringLiteral("upd78f0730"), QStringLiteral("cypress"), QStringLiteral("io_ti"),
        QStringLiteral("io_edgeport"),
    };
    return physical.contains(driverName) ? TLineKind::Physical : TLineKind::Unpaced;
}

TLineKind LocalLineKind(const QString& devicePath, const QString& sysfsRoot)
{
    const QByteArray forced = qgetenv("BELVORAN_LINE_KIND").trimmed().toLower();
    if (forced == "physical")
        return TLineKind::Physical;
    if (forced == "unpaced")
        return TLineKind::Unpaced;
    return DriverLineKind(TtyDriverName(devicePath, sysfsRoot));
}

bool AskLowLatency(int fd)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY))
        return false;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void EndLowLatency(int fd)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || !(serial.flags & ASYNC_LOW_LATENCY))
        return;
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &serial);
}
