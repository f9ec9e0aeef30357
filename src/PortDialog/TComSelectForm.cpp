/*
 * Fills the port chooser's list and keeps it current while the dialog is open. Each filling also
 * records which device paths existed at that moment; a timer compares a fresh look with that
 * record and refills only on a difference. The COM number is stored as each entry's data: it finds
 * the text shown for the selection, carries the choice over a refill, and is what the static
 * chooser returns.
 */
#include "PortDialog/TComSelectForm.h"
#include "ui_TComSelectForm.h"

#include "ComPort/PortProbe.h"
#include "ComPort/SerialPortList.h"

#include <QGuiApplication>
#include <QScreen>

TComSelectForm::TComSelectForm(const TPortTable& table, QWidget* parent)
    : QDialog(parent), UiForm(std::make_unique<Ui::TComSelectForm>()), Table(table)
{
    UiForm->setupUi(this);
    Label1 = UiForm->Label1;
    Label2 = UiForm->Label2;
    PortsComboBox = UiForm->PortsComboBox;
    DevicePathLabel = UiForm->DevicePathLabel;
    OkBtn = UiForm->OkBtn;
    CancelBtn = UiForm->CancelBtn;
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    connect(PortsComboBox, &QComboBox::currentIndexChanged, this, &TComSelectForm::ShowDevicePath);
    FillList();
    PortWatch.setInterval(PortWatchMs);
    connect(&PortWatch, &QTimer::timeout, this, &TComSelectForm::RefreshIfPortsChanged);
    PortWatch.start();
}

TComSelectForm::~TComSelectForm() = default;

void TComSelectForm::FillList()
{
    // Read before clear() empties the list. On the first filling there is no selection, so this is
    // 0, matches no entry, and the first port gets selected.
    const int chosen = SelectedComNumber();
    // Taken before the ports are listed: one that appears meanwhile makes the next look differ, so
    // the list is built again. A snapshot taken afterwards could hide it.
    Existing = ExistingPaths();
    // clear() and the first addItem() change the current index. Unblocked, they would run
    // ShowDevicePath before the port's description is stored, so it is called once at the end
    // instead.
    const QSignalBlocker quiet(PortsComboBox);
    PortsComboBox->clear();
    Descriptions.clear();
    // A port held by another program is offered too: choosing it says who holds it. So
    // is one this user may not open: choosing it tells about the dialout group.
    for (const TSerialPortRecord& port : ListSerialPorts(Table, TPortScope::TableOnly)) {
        PortsComboBox->addItem(QStringLiteral("COM%1").arg(port.ComNumber), port.ComNumber);
        // The slot (the socket of the hub) tells which of several alike adapters it is.
        QStringList parts;
        if (!port.Details().isEmpty())
            parts << port.Details();
        if (!port.Links.Slot().isEmpty())
            parts << QStringLiteral("slot ") + port.Links.Slot();
        if (port.Access == TSerialPortRecord::TAccess::Held)
            parts << port.Holder.State();
        Descriptions[port.ComNumber] = parts.join(QStringLiteral(", "));
    }
    const int index = PortsComboBox->findData(chosen);
    PortsComboBox->setCurrentIndex(index >= 0 ? index : (PortsComboBox->count() > 0 ? 0 : -1));
    ShowDevicePath();
}

QStringList TComSelectForm::ExistingPaths() const
{
    QStringList paths;
    for (int n = TPortTable::FirstPort; n <= TPortTable::LastPort; ++n) {
        const QString path = Table.DevicePath(n);
        if (!path.isEmpty() && PortPresent(path))
            paths << path;
    }
    return paths;
}

void TComSelectForm::RefreshIfPortsChanged()
{
    // Both lists are in number order, so a plain comparison finds any path that came or went.
    if (ExistingPaths() != Existing)
        FillList();
}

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
    if (n == 0) {
        DevicePathLabel->setText(tr("No serial port found"));
        return;
    }
    const QString details = Descriptions[n];
    DevicePathLabel->setText(details.isEmpty() ? Table.DevicePath(n)
                                               : Table.DevicePath(n) + QStringLiteral(" \u2013 ") + details);
}

void TComSelectForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // move() positions the window including its frame, so the frame's rectangle is centred,
        // not the contents alone.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}
