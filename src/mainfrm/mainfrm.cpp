#include "mainfrm/mainfrm.h"
#include "ui_mainfrm.h"

#include "mainfrm/errorbox.h"
#include "mainfrm/LogVerdict.h"
#include "mainfrm/PaintedOnceScrollBar.h"
#include "ComPort/NameBytes.h"

#include "UpdateEngine/NextSteps.h"
#include "UpdateEngine/Protocol.h"
#include "UpdateEngine/UpdateEngine.h"

#include "PortDialog/TComSelectForm.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/SerialPortList.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSettings>
#include <QTextDocument>
#include <utility>
#include <QTimer>

namespace {
// The window's outer bounds as the form stores them; it opens there, not centred.
constexpr int OuterLeft = 140;
constexpr int OuterTop = 147;
constexpr int OuterWidth = 449;
constexpr int OuterHeight = 171;

// Dump layout: 16 bytes a line; the window gets a turn every 160 bytes.
constexpr int DumpBytesPerLine = 16;
constexpr int DumpYieldEvery = 160;

void AppendHex(QString& text, int value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        text += QLatin1Char(hex[(value >> shift) & 0xF]);
}
} // namespace

static void InitResources() { Q_INIT_RESOURCE(belvoran); }

// The form's font; where it is missing, prefer fonts of its width (Liberation Sans has
// Arial's metrics) to the system's default, so that the labels keep to the places the
// form gives them.
static void PreferFontsOfTheFormsWidth()
{
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Arimo"), QStringLiteral("Arial"), QStringLiteral("Helvetica")});
}

TForm1::TForm1(QWidget* parent) : QWidget(parent), UiForm(std::make_unique<Ui::TForm1>())
{
    InitResources();
    PreferFontsOfTheFormsWidth();
    UiForm->setupUi(this);
    btnUpdate = UiForm->btnUpdate;
    btnLoadHexFile = UiForm->btnLoadHexFile;
    lblFileName = UiForm->lblFileName;
    memLog = UiForm->memLog;
    memRomDisplay = UiForm->memRomDisplay;
    Image1 = UiForm->Image1;
    ProgressBar1 = UiForm->ProgressBar1;
    cbLoadVisible = UiForm->cbLoadVisible;
    // Looks as Qt's own bar; drawn again only when its look changes (a line each block).
    LogScrollBar = new TPaintedOnceScrollBar(Qt::Vertical, memLog);
    memLog->setVerticalScrollBar(LogScrollBar);
    lblFileName->adjustSize(); // the label sizes itself to its text, as the form says
    ComPort = new TApdComPort(this);
    ComPort->SetPortChooser(&TComSelectForm::ChoosePort);
    ComPort->SetBaud(property("ComPortBaud").toInt());
    // A port given in the settings file (a network serial server's URL, a device path, or
    // COMn of the port table) is the window's port: Select Port is not asked. A bare name
    // is no port: it is refused at every update, never looked for in the current folder.
    Configured = ConfiguredPort();
    if (!Configured.Port.isEmpty()) {
        const TPortArgument resolved = ResolvePortArgument(Configured.Port);
        static const QRegularExpression comName(QStringLiteral("^COM([0-9]+)$"),
                                                QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch com = comName.match(Configured.Port);
        if (resolved.Problem == TPortArgument::TProblem::NotAPort)
            ConfiguredPortProblem = resolved.ProblemText;
        else if (com.hasMatch())
            ComPort->SetComNumber(static_cast<quint16>(com.captured(1).toInt()));
        else
            ComPort->SetDevice(Configured.Port);
    }
    StoredLogGeometry = memLog->geometry();
    StoredImagePos = Image1->pos();
    LayoutBase = size();

    move(OuterLeft, OuterTop);
    LogRepaintTimer.setSingleShot(true);
    LogRepaintTimer.setInterval(LogRepaintMs);
    connect(&LogRepaintTimer, &QTimer::timeout, this, &TForm1::ShowHeldLogLines);

    connect(btnUpdate, &QPushButton::clicked, this, [this] { RunHandler(&TForm1::btnUpdateClick); });
    connect(btnLoadHexFile, &QPushButton::clicked, this, [this] { RunHandler(&TForm1::btnLoadHexFileClick); });
    FormCreate(this);
    Engine = std::make_unique<TUpdateEngine>(*ComPort, *HexFile, UpdateLog);
}

TForm1::TConfiguredPort TForm1::ConfiguredPort()
{
    // The files in the order QSettings reads them: the user's before the system's, the
    // program's own before the one of all Belvoran programs. The first that has it gives it.
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
        for (const QString& application : {QStringLiteral("belvoran-update"), QString()}) {
            QSettings settings(QSettings::NativeFormat, scope, QStringLiteral("Belvoran"), application);
            settings.setFallbacksEnabled(false);
            const QString port = settings.value(QStringLiteral("Port")).toString().trimmed();
            if (!port.isEmpty())
                return {port, settings.fileName()};
        }
    }
    return {};
}

void TForm1::ThrowNamingConfiguredPort(const QString& message, const QString& nextStep) const
{
    QString text = message;
    if (!text.contains(Configured.Port))
        text += QStringLiteral(": ") + Configured.Port;
    throw ErrorBox::EReworded(QStringLiteral("%1 (set as Port in %2).").arg(text, Configured.File), nextStep);
}

TForm1::~TForm1()
{
    try {
        FormDestroy(this);
    } catch (...) {
        ErrorBox::ShowCurrentException(nullptr);
    }
}

void TForm1::FormCreate(QObject*) { HexFile = new THexFileToInt(); }

void TForm1::FormDestroy(QObject*)
{
    delete HexFile;
    HexFile = nullptr;
    ComPort->SetOpen(false);
}

void TForm1::RunHandler(THandler handler)
{
    // Waits and the dump let events through: a second press must not start a second
    // update on the same port and image.
    if (FHandlerRunning)
        return;
    FHandlerRunning = true;
    // A stop ends the update it was meant for; the next one waits for the device again.
    FStopRequested = false;
    UpdateLog.StopLineWritten = false;
    if (!FCloseRequested)
        ComPort->ResumeWaits();
    // A disabled button hands the keyboard focus on to the log, where Enter and Space
    // would type, and keys pressed during the update would land in its record. So the
    // window itself holds the focus meanwhile, and the button gets it back at the end.
    QWidget* const focused = focusWidget();
    const bool buttonHadFocus = focused == btnUpdate || focused == btnLoadHexFile;
    if (buttonHadFocus)
        setFocus(Qt::OtherFocusReason);
    btnUpdate->setEnabled(false);
    btnLoadHexFile->setEnabled(false);
    try {
        (this->*handler)(this);
    } catch (...) {
        ShowHeldLogLines(); // the log as far as it came, beside the box
        // Stopped or closing while the port was being opened: no box for what the user asked.
        if (!FCloseRequested && !FStopRequested)
            ErrorBox::ShowCurrentException(this);
        else if (FStopRequested && !UpdateLog.StopLineWritten)
            UpdateLog.Cancelled();
    }
    ShowHeldLogLines();
    btnUpdate->setEnabled(true);
    btnLoadHexFile->setEnabled(true);
    if (buttonHadFocus && !FCloseRequested)
        focused->setFocus(Qt::OtherFocusReason);
    FHandlerRunning = false;
    if (FCloseRequested)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (FHandlerRunning) {
        // End the update first; the window closes as soon as the handler has returned.
        FCloseRequested = true;
        ComPort->CancelWaits();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

bool TForm1::IsStopKey(const QKeyEvent* event) const
{
    // A key held down since it started the update (or answered a dialog) repeats: only a
    // new press stops.
    if (event->isAutoRepeat() || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    if (event->key() == Qt::Key_Escape)
        return true;
    // SendFile's key: the window holds SendFile's focus while the update runs.
    const bool sendFileKey =
        event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space;
    const QWidget* focused = focusWidget();
    return sendFileKey && (focused == nullptr || focused == this || focused == btnUpdate);
}

void TForm1::StopUpdate()
{
    if (!FHandlerRunning || FStopRequested)
        return;
    FStopRequested = true;
    Engine->Cancel(); // as closing does: the running wait ends, and nothing more is sent
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    if (FHandlerRunning) {
        if (IsStopKey(event))
            StopUpdate();
        return;
    }
    // A button outside a dialog takes only Space; here Enter presses the focused button too.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    auto* button = qobject_cast<QAbstractButton*>(focusWidget());
    if (enter && event->modifiers() == Qt::NoModifier && button && button->isEnabled() && button->isVisible()) {
        button->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (FOuterSizeFitted || !isWindow())
        return;
    FOuterSizeFitted = true;
    // The form stores the outer bounds; the frame is known only once the window is shown.
    QTimer::singleShot(0, this, [this] {
        const QSize frame = frameGeometry().size() - size();
        if (frame.width() >= 0 && frame.height() >= 0 && frame.width() < OuterWidth && frame.height() < OuterHeight) {
            LayoutBase = QSize(OuterWidth - frame.width(), OuterHeight - frame.height());
            resize(LayoutBase);
            FollowWindowSize();
        }
    });
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FollowWindowSize();
}

void TForm1::FollowWindowSize()
{
    // Beyond the opening size the log grows to the right and down, and the picture keeps
    // its place at the right edge; a smaller window cuts the controls off as before.
    const QSize grown = (size() - LayoutBase).expandedTo(QSize(0, 0));
    memLog->setGeometry(StoredLogGeometry.adjusted(0, 0, grown.width(), grown.height()));
    Image1->move(StoredImagePos + QPoint(grown.width(), 0));
}

// Closing the window cancels the port's waits; so does the application quitting.
bool TForm1::UpdateCancelled() const { return ComPort->WaitsCancelled(); }

bool TForm1::ExecuteOpenDialog()
{
    QString chosen;
    if (!OpenDialogAnswers.empty()) {
        chosen = OpenDialogAnswers.front();
        OpenDialogAnswers.pop_front();
    } else {
        chosen = ExecuteFileDialog();
    }
    if (chosen.isEmpty())
        return false;
    FOpenDialogFileName = chosen;
    return true;
}

QString TForm1::ExecuteFileDialog()
{
    // Qt's dialog accepts on Enter while its completion list is open; the list then stays
    // open (until the next click) and keeps the keyboard focus on the hidden dialog's name
    // field. The next time the dialog opens, that field gets no focus-in, so the offered
    // name is not selected, and what the user types lands before or after it: a typed
    // ".../x.hex" could become "<the dialog's folder>/x.hex.hex". Hence the list is closed
    // and the field let go of when the dialog ends, and the offered name is selected, so
    // that typing replaces it.
    auto* nameEdit = OpenDialog1->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    const auto release = [nameEdit] {
        if (!nameEdit)
            return;
        if (QCompleter* completer = nameEdit->completer(); completer && completer->popup())
            completer->popup()->hide();
        nameEdit->clearFocus();
    };
    release();
    if (!FOpenDialogFileName.isEmpty())
        OpenDialog1->selectFile(FOpenDialogFileName);
    if (nameEdit)
        nameEdit->selectAll();
    // The name the dialog accepted, taken when it accepts, before anything else can change
    // the field.
    QString accepted;
    const QMetaObject::Connection taken =
        connect(OpenDialog1, &QFileDialog::fileSelected, this, [&accepted](const QString& file) { accepted = file; });
    const int result = OpenDialog1->exec();
    disconnect(taken);
    release();
    OpenDialog1.TakeDown();
    return result == QDialog::Accepted ? accepted : QString();
}

void TForm1::SetFileNameCaption(const QString& rawCaption)
{
    const int room = memLog->x() - lblFileName->x();
    const QFontMetrics metrics = lblFileName->fontMetrics();
    // A name's control characters (a line end, an escape) are shown escaped, as everywhere.
    const QString caption = Printable(rawCaption);
    QString shown = metrics.elidedText(caption, Qt::ElideMiddle, room);
    lblFileName->setText(shown);
    lblFileName->adjustSize();
    // The label's own measure may round differently from the elision's.
    for (int width = room - 1; lblFileName->width() > room && width > 0; --width) {
        lblFileName->setText(metrics.elidedText(caption, Qt::ElideMiddle, width));
        lblFileName->adjustSize();
    }
    // A tooltip that looks like markup is drawn as markup: hand it the path as escaped text.
    lblFileName->setToolTip(Qt::convertFromPlainText(Printable(FOpenDialogFileName), Qt::WhiteSpaceNoWrap));
}

void TForm1::AppendLog(const QString& line)
{
    // A line that comes LogRepaintMs or more after the last one goes into the log at once
    // and is painted as Qt paints it, the shown lines moved up and the new one drawn (at
    // 9600 baud every line, in the wait for the device, when the next block is already on
    // its way). Lines that come faster are held and go into the log together, in order,
    // LogRepaintMs after the first of them: a device that answers at once does not make
    // us lay out and paint a line every few hundred microseconds, and the log is painted
    // no more often than a screen shows it. Anything that reads the log or ends the
    // update shows the held lines first.
    const bool soon = SinceLogLine.isValid() && !SinceLogLine.hasExpired(LogRepaintMs);
    SinceLogLine.start();
    if (soon || !HeldLogLines.isEmpty()) {
        HeldLogLines << line;
        if (!LogRepaintTimer.isActive())
            LogRepaintTimer.start();
        return;
    }
    const TPaintedOnceScrollBar::TChanges barChanges(*LogScrollBar);
    memLog->appendPlainText(line);
    LogScrollBar->setValue(LogScrollBar->maximum());
}

void TForm1::ShowHeldLogLines()
{
    LogRepaintTimer.stop();
    if (HeldLogLines.isEmpty())
        return;
    // One edit of the log for all of them: the same lines as one by one.
    const TPaintedOnceScrollBar::TChanges barChanges(*LogScrollBar);
    memLog->appendPlainText(HeldLogLines.join(QLatin1Char('\n')));
    HeldLogLines.clear();
    LogScrollBar->setValue(LogScrollBar->maximum());
}

void TForm1::btnUpdateClick(QObject*)
{
    if (!ExecuteOpenDialog())
        return;
    SetFileNameCaption(QFileInfo(FOpenDialogFileName).fileName());
    // The log belongs to the file named above it, also when that file is refused.
    memLog->clear();
    LogVerdict::Clear(*memLog);
    LoadRomImage();
    if (!SendDespiteDataOutside())
        return;
    // From the first try to reach the device to the end of the update, however it ends.
    const TLauncherProgress::TScope progressShown(DockProgress);
    AppendLog(TLogLines::ConnectingLine());
    try {
        if (!ConnectDevice())
            SendRomImage();
    } catch (...) {
        DockProgress.ShowFailure(); // the box says what; the dock shows that it failed
        throw;
    }
}

bool TForm1::SendDespiteDataOutside()
{
    const THexFileToInt::TNotSent notSent = HexFile->NotSent();
    if (notSent.Count() == 0)
        return true;
    const QString step = NextSteps::DataOutsideSentRange(notSent.Below.Count > 0);
    const QString question = QStringLiteral("%1.\n%2.\n\nSend the rest of the file anyway?")
                                 .arg(QString::fromStdString(HexFile->NotSentNotice()),
                                      step.left(1).toUpper() + step.mid(1));
    return ErrorBox::Confirm(this, question, QStringLiteral("Send"));
}

void TForm1::ShowVerdict(bool good)
{
    ShowHeldLogLines(); // the verdict's line is the log's last
    LogVerdict::MarkLastLine(*memLog, good);
    if (!good)
        DockProgress.ShowFailure();
}

void TForm1::TWindowLog::NoContact()
{
    TLogLines::NoContact();
    Form.ShowVerdict(false);
}

void TForm1::TWindowLog::BlockNotAcknowledged(int nextBlock)
{
    TLogLines::BlockNotAcknowledged(nextBlock);
    Form.ShowVerdict(false);
}

void TForm1::TWindowLog::ChecksumMatched()
{
    TLogLines::ChecksumMatched();
    Form.ShowVerdict(true);
}

void TForm1::TWindowLog::ChecksumWrong(int receivedByte)
{
    TLogLines::ChecksumWrong(receivedByte);
    Form.ShowVerdict(false);
}

void TForm1::TWindowLog::ChecksumMissing()
{
    TLogLines::ChecksumMissing();
    Form.ShowVerdict(false);
}

void TForm1::TWindowLog::WriteLine(const QString& line) { Form.AppendLog(line); }

void TForm1::TWindowLog::BlockAcknowledged(int nextBlock, int blocksDone)
{
    TLogLines::BlockAcknowledged(nextBlock, blocksDone);
    Form.DockProgress.ShowAtPace(double(blocksDone) / BelvoranProtocol::BlockCount);
}

void TForm1::TWindowLog::SumComputed(int sum)
{
    TLogLines::SumComputed(sum);
    Form.DockProgress.Show(1.0); // the whole image has gone out
}

void TForm1::TWindowLog::Cancelled()
{
    // In the words of the line the update would otherwise have ended with.
    const TUpdateEngine& engine = *Form.Engine;
    if (engine.Sum() >= 0)
        WriteLine(QStringLiteral("Prüfsumme Abbruch"));
    else if (engine.BlocksSent() > 0)
        WriteLine(QString::asprintf("Sektor %03d ABBRUCH", BelvoranProtocol::FirstBlock + engine.BlocksSent() - 1));
    else
        WriteLine(QStringLiteral("Abbruch, keine Verbindung"));
    StopLineWritten = true;
    Form.ShowVerdict(false);
}

void TForm1::btnLoadHexFileClick(QObject*)
{
    if (!ExecuteOpenDialog())
        return;
    SetFileNameCaption(FOpenDialogFileName);
    LoadRomImage();
}

void TForm1::LoadRomImage()
{
    HexFile->LoadFile(QFile::encodeName(FOpenDialogFileName).toStdString());
    // The log keeps its lines; what the file holds outside the sent range is told beside
    // its path.
    const std::string notSent = HexFile->NotSentNotice();
    if (!notSent.empty())
        lblFileName->setToolTip(Qt::convertFromPlainText(Printable(FOpenDialogFileName) + QLatin1Char('\n') +
                                                              QString::fromStdString(notSent),
                                                          Qt::WhiteSpaceNoWrap));
    if (cbLoadVisible->checkState() != Qt::Checked)
        return;

    const int n = HexFile->GetRomSize();
    ProgressBar1->setMaximum(n);
    memRomDisplay->hide();
    // Lines go into the memo in batches, one per turn of the window: each call into the
    // memo costs more than the text it carries.
    QStringList batch;
    const auto flush = [&] {
        if (!batch.isEmpty())
            memRomDisplay->appendPlainText(batch.join(QLatin1Char('\n')));
        batch.clear();
    };
    QString line;
    for (int a = 0; a < n; ++a) {
        if (a % DumpBytesPerLine == 0) {
            if (a != 0)
                batch << line;
            line.clear();
            AppendHex(line, a, 4);
            line += QLatin1Char(':');
        }
        line += QLatin1Char(' ');
        AppendHex(line, HexFile->GetByte(a), 2);
        if (a % DumpYieldEvery == 0) {
            flush();
            ProgressBar1->setValue(a);
            QCoreApplication::processEvents();
            if (UpdateCancelled())
                return;
        }
    }
    batch << line;
    flush();
    memRomDisplay->show();
}
