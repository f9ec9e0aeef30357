#pragma once

// "Select Port": offers the ports COM1..COM50 that exist, for the first opening of a run,
// each with its device path and, where the system knows it, its adapter.

#include "ComPort/PortTable.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <map>
#include <memory>

namespace Ui {
class TComSelectForm;
}

class TComSelectForm : public QDialog {
    Q_OBJECT
public:
    // Tests every port of the table, in number order, by opening and closing it; while
    // the dialog is open, ports that come and go (an adapter plugged in) are shown.
    explicit TComSelectForm(const TPortTable& table, QWidget* parent = nullptr);
    ~TComSelectForm() override;

    // The controls of the form (TComSelectForm.ui), by their names there. The generated
    // form class stays inside the dialog's library.
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QComboBox* PortsComboBox = nullptr;
    QLabel* DevicePathLabel = nullptr;
    QPushButton* OkBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

    // The number after "COM" of the selected entry; 0 with an empty list.
    int SelectedComNumber() const;

    // Runs the dialog: the chosen number, 0 for OK on an empty list, -1 when cancelled.
    // This is the port's chooser in the window (TApdComPort::SetPortChooser).
    static int ChoosePort(const TPortTable& table);

protected:
    void showEvent(QShowEvent* event) override;

    static constexpr int PortWatchMs = 500;

private:
    void ShowDevicePath();
    // (Re)builds the list from the port layer, keeping the chosen port where it is still there.
    void FillList();
    void RefreshIfPortsChanged();
    // The table's ports that are there now: a cheap look, without opening anything
    // (PortPresent: a device file on Linux, a COM name the system has on Windows; under
    // Wine, which keeps every mapped name, the probe).
    QStringList ExistingPaths() const;

    std::unique_ptr<Ui::TComSelectForm> UiForm; // builds the controls above; they belong to the dialog
    TPortTable Table;
    std::map<int, QString> Descriptions; // what the system knows of each listed port's adapter
    QStringList Existing;                // ExistingPaths() when the list was built
    QTimer PortWatch;
};
