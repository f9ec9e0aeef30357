#pragma once

// The tool's one window: "SendFile" picks a HEX file, loads it into the ROM image and
// puts it into the device; every step is a line in the log.

#include "ComPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "mainfrm/LauncherProgress.h"
#include "mainfrm/OpenDialogSlot.h"
#include "UpdateEngine/LogLines.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <memory>

class TPaintedOnceScrollBar;
class TUpdateEngine;
namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The controls of the form (mainfrm.ui), by their names there. The generated form
    // class stays inside the window library.
    QPushButton* btnUpdate = nullptr;
    QPushButton* btnLoadHexFile = nullptr;
    QLabel* lblFileName = nullptr;
    QPlainTextEdit* memLog = nullptr;
    QPlainTextEdit* memRomDisplay = nullptr;
    QLabel* Image1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QCheckBox* cbLoadVisible = nullptr;
    // "Open HexFile" (its own form, OpenDialog1.ui), built when first used.
    TOpenDialogSlot OpenDialog1{this};

    TApdComPort* ComPort = nullptr;
    THexFileToInt* HexFile = nullptr;

    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void btnUpdateClick(QObject* Sender);
    void btnLoadHexFileClick(QObject* Sender);

    // Loads the file chosen in OpenDialog1; with cbLoadVisible checked, also dumps the image.
    void LoadRomImage();
    // Opens the port and shakes hands with the device; true when no contact came about.
    // A device still in an earlier update raises EDeviceInEarlierUpdate after the log's line.
    bool ConnectDevice();
    // Sends the start command and the image block by block, then checks the checksum.
    void SendRomImage();

    // The "Port" of the window's settings (~/.config/Belvoran/belvoran-update.conf, or a
    // system-wide file): a network port's URL, a device path or COMn, and the file it was
    // read from; both empty when none is given.
    struct TConfiguredPort {
        QString Port;
        QString File;
    };
    static TConfiguredPort ConfiguredPort();

    // True while a handler runs; the buttons are disabled meanwhile.
    bool HandlerRunning() const { return FHandlerRunning; }

    // For tests: the next file dialog is answered with `fileName` (an empty name cancels)
    // instead of being shown.
    void AnswerNextOpenDialog(const QString& fileName) { OpenDialogAnswers.push_back(fileName); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // What the update reports becomes lines of memLog, and its progress is shown on the
    // program's entry in the dock.
    class TWindowLog : public TLogLines {
    public:
        explicit TWindowLog(TForm1& form) : Form(form) {}
        void BlockAcknowledged(int nextBlock, int blocksDone) override;
        void SumComputed(int sum) override;
        // The lines that end an update carry its verdict's colour.
        void NoContact() override;
        void BlockNotAcknowledged(int nextBlock) override;
        void ChecksumMatched() override;
        void ChecksumWrong(int receivedByte) override;
        void ChecksumMissing() override;
        // The update was stopped (Escape, SendFile's key, closing): where it stopped.
        void Cancelled() override;
        bool StopLineWritten = false; // this update's

    protected:
        void WriteLine(const QString& line) override;

    private:
        TForm1& Form;
    };

    using THandler = void (TForm1::*)(QObject*);
    void RunHandler(THandler handler);
    // Escape, or SendFile's key while an update runs: the update stops as it does when
    // the window closes (nothing more is sent), and the port stays open for the next.
    bool IsStopKey(const QKeyEvent* event) const;
    void StopUpdate();
    // A failure to reach the port given in the settings names the port and the file, and
    // keeps its next step.
    [[noreturn]] void ThrowNamingConfiguredPort(const QString& message, const QString& nextStep = {}) const;
    // The log takes the room the window has beyond its size at opening; at that size every
    // control stands where the form puts it.
    void FollowWindowSize();
    bool ExecuteOpenDialog();
    // Runs OpenDialog1; the path it accepted, or empty when cancelled.
    QString ExecuteFileDialog();
    // Shows `caption` in lblFileName, shortened in the middle to the room left of memLog;
    // the whole path is the label's tooltip.
    void SetFileNameCaption(const QString& caption);
    void AppendLog(const QString& line);
    // The log's last line ended the update: in its verdict's colour; a failure also on
    // the dock's entry.
    void ShowVerdict(bool good);
    // The file has data that the device never receives (code linked at 0x0000): the user
    // is asked before it is sent. True to send.
    bool SendDespiteDataOutside();
    // The lines AppendLog held go into the log.
    void ShowHeldLogLines();
    // The window is closing (or the application quitting) while an update runs.
    bool UpdateCancelled() const;

    std::unique_ptr<Ui::TForm1> UiForm; // builds the controls above; they belong to the window
    QString FOpenDialogFileName; // the name last accepted in OpenDialog1, folder included
    std::deque<QString> OpenDialogAnswers;
    bool FHandlerRunning = false;
    bool FCloseRequested = false;
    bool FStopRequested = false; // by the user, for the running update
    TConfiguredPort Configured;
    QString ConfiguredPortProblem; // why the configured port is none this program takes
    QSize LayoutBase;              // the window's size at which the form's layout holds
    QRect StoredLogGeometry;
    QPoint StoredImagePos;
    bool FOuterSizeFitted = false;
    TLauncherProgress DockProgress;
    // One frame of a 60 Hz screen: a held line is shown at most a frame late.
    static constexpr int LogRepaintMs = 16;
    QTimer LogRepaintTimer;
    QStringList HeldLogLines; // lines that came within LogRepaintMs of the one before
    TPaintedOnceScrollBar* LogScrollBar = nullptr; // memLog's, which owns it
    QElapsedTimer SinceLogLine; // since the log's last line
    TWindowLog UpdateLog{*this};
    std::unique_ptr<TUpdateEngine> Engine; // the update of HexFile through ComPort
};
