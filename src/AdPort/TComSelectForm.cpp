/*
 * Lets the user pick a serial port from those the port table maps to a device and a probe finds
 * fit to offer. Ports are probed once, as the dialog is built, and each entry carries its COM
 * number as item data, which the path label and the result both read.
 */
#include "TComSelectForm.h"

#include "PortProbe.h"

#include <QGuiApplication>
#include <QScreen>

namespace {
bool IsOffered(const TPortProbe& probe)
{
    switch (probe.Result) {
    case TProbeResult::Free:
    case TProbeResult::Busy: // held by another program: choosing it says so
        return true;
    case TProbeResult::NoPermission:
#ifdef Q_OS_UNIX
        return true; // exists; choosing it tells the user about the dialout group
#else
        return false;
#endif
    case TProbeResult::Missing:
    case TProbeResult::Failed:
        return false;
    }
    return false;
}
} // namespace

TComSelectForm::TComSelectForm(const TPortTable& table, QWidget* parent) : QDialog(parent), Table(table)
{
    setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    for (int n = TPortTable::FirstPort; n <= TPortTable::LastPort; ++n) {
        const QString path = Table.DevicePath(n);
        if (!path.isEmpty() && IsOffered(ProbePort(path)))
            PortsComboBox->addItem(QStringLiteral("COM%1").arg(n), n);
    }
    // Connected only after filling, since the first item added already changes the index; the
    // direct call then sets the label, even for an empty list.
    connect(PortsComboBox, &QComboBox::currentIndexChanged, this, &TComSelectForm::ShowDevicePath);
    ShowDevicePath();
}

// Gives -1 when the dialog is cancelled, but 0 when it is accepted with no port listed.
int TComSelectForm::ChoosePort(const TPortTable& table)
{
    TComSelectForm form(table);
    if (form.exec() != QDialog::Accepted)
        return -1;
    return form.SelectedComNumber();
}

int TComSelectForm::SelectedComNumber() const
{
    return PortsComboBox->currentIndex() < 0 ? 0 : PortsComboBox->currentData().toInt();
}

void TComSelectForm::ShowDevicePath()
{
    const int n = SelectedComNumber();
    DevicePathLabel->setText(n == 0 ? tr("No serial port found") : Table.DevicePath(n));
}

void TComSelectForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // move() positions the frame, title bar included, so the frame is what gets centred.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}
