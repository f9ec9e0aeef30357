#include "flash/Station.h"

#include "flash/ExitStatus.h"
#include "flash/FlashRun.h"
#include "flash/FlashView.h"
#include "flash/LogView.h"
#include "flash/OutputStreams.h"
#include "flash/PortLookup.h"
#include "flash/Summary.h"
#include "flash/UnitNumbering.h"
#include "ComPort/LineAddress.h"
#include "ComPort/NameBytes.h"
#include "ComPort/PortProbe.h"
#include "UpdateEngine/NextSteps.h"
#include "UpdateEngine/Protocol.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <unistd.h>

namespace P = BelvoranProtocol;

// What the station sees of one unit's update: how far it came, for its row.
class TSlotView : public TFlashView, public TUpdateObserver {
public:
    TSlotView(std::function<void(int)> progress, std::function<void()> contact)
        : Progress(std::move(progress)), Contact(std::move(contact))
    {
    }
    TUpdateObserver& Observer(int) override { return *this; }
    void ContactMade() override { Contact(); }
    void BlockAcknowledged(int, int blocksDone) override { Progress(blocksDone); }

private:
    std::function<void(int)> Progress;
    std::function<void()> Contact;
};

namespace {

bool IsPattern(const QString& s) { return s.contains(QRegularExpression(QStringLiteral("[*?\\[]"))); }

// The paths that a pattern matches now: a plain path when it exists (a link that leads
// nowhere is no device), a shell pattern's matches in its folder.
QStringList Matches(const QString& pattern)
{
    if (!IsPattern(pattern))
        return PortPresent(pattern) ? QStringList{pattern} : QStringList();
    const QFileInfo info(pattern);
    const QDir dir = info.dir();
    QStringList found;
    for (const QFileInfo& entry : dir.entryInfoList({info.fileName()}, QDir::System | QDir::Files, QDir::Name))
        if (!entry.canonicalFilePath().isEmpty())
            found << entry.filePath();
    return found;
}

// The folder whose changes tell that a pattern's devices may have come or gone; none for
// a Windows COM port ("\\.\COM5"), which is no file in a folder.
QString FolderOf(const QString& pattern)
{
    if (QDir::fromNativeSeparators(pattern).startsWith(QLatin1String("//./")))
        return {};
    return QFileInfo(pattern).absolutePath();
}

QStringList WildcardsOf(const QStringList& patterns)
{
    QStringList wildcards;
    for (const QString& pattern : patterns)
        if (IsPattern(pattern))
            wildcards << pattern;
    return wildcards;
}

} // namespace

TStation::TStation(QStringList patterns, std::shared_ptr<const THexFileToInt> image, TJobSettings settings,
                   std::function<void(const TDeviceReport&)> onReport, std::FILE* out, bool quiet, bool timestamps)
    : Patterns(std::move(patterns)), Image(std::move(image)), Settings(settings), OnReport(std::move(onReport)),
      Screen(out, quiet, timestamps, WildcardsOf(Patterns))
{
    connect(&Watcher, &QFileSystemWatcher::directoryChanged, this, &TStation::Scan);
    Poll.setInterval(500);
    connect(&Poll, &QTimer::timeout, this, &TStation::Scan);
    Settle.setSingleShot(true);
    connect(&Settle, &QTimer::timeout, this, &TStation::Scan);
    Ticker.setInterval(250);
    connect(&Ticker, &QTimer::timeout, this, &TStation::RedrawRows);
}

TStation::~TStation()
{
    for (auto& [path, slot] : Slots)
        delete slot.Run; // waits for its thread
}

void TStation::WatchImageFile(const QString& path, const QString& shownName, const QString& sha256)
{
    const QDateTime loaded = QDateTime::currentDateTime();
    ImageFile = std::make_unique<TImageFileWatch>(path, sha256);
    connect(ImageFile.get(), &TImageFileWatch::Changed, this, [this, shownName, loaded, sha256](const QDateTime& when) {
        Notice(TImageFileWatch::Notice(Printable(shownName), when, loaded, sha256));
    });
}

bool TStation::Start(QString& problem)
{
    for (QString& pattern : Patterns) {
        // A network port has no folder to watch, and nothing is plugged into it.
        if (IsNetworkAddress(pattern)) {
            problem = QStringLiteral("%1 is a network port: a station watches the devices of this machine; give COM1 … "
                                     "COM50, a device path or a pattern of paths such as /dev/ttyUSB*")
                          .arg(pattern);
            return false;
        }
        // As a bare port name, a bare pattern would be looked for in the current folder.
        if (!pattern.contains(QLatin1Char('/')) && IsPattern(pattern)) {
            problem = QStringLiteral("%1 is not a port pattern: give a pattern of device paths, such as /dev/ttyUSB*")
                          .arg(pattern);
            return false;
        }
        if (!pattern.contains(QLatin1Char('/'))) {
            // A COM name (or a bare device name) stands for its device path.
            QString identity;
            const QString path = ResolvePort(pattern, problem, identity);
            if (path.isEmpty())
                return false;
            if (FixturePatterns.contains(pattern))
                FixturePatterns << path;
            pattern = path;
        }
        if (IsPattern(FolderOf(pattern))) {
            problem = QStringLiteral("%1: only the last part of a port pattern may have * ? or [ ]").arg(pattern);
            return false;
        }
        if (!IsPattern(pattern))
            Slots[pattern].Fixed = true;
    }
    for (const QString& pattern : Patterns)
        Screen.Event(pattern, QStringLiteral("waiting"));
    Scan();
    RedrawRows(); // the rows of the waiting slots, before anything is plugged in
    return true;
}

void TStation::Scan()
{
    if (Stopping)
        return;
    // Watch every folder that exists; poll while one does not (yet), or cannot be
    // watched, or the port has none.
    bool unwatched = false;
    QStringList present;
    QStringList fixtures;
    for (const QString& pattern : Patterns) {
        const QString folder = FolderOf(pattern);
        const bool watched = !folder.isEmpty() && QFileInfo(folder).isDir() &&
                             (Watcher.directories().contains(folder) || Watcher.addPath(folder));
        if (!watched)
            unwatched = true;
        for (const QString& path : Matches(pattern)) {
            if (!present.contains(path))
                present << path;
            if (FixturePatterns.contains(pattern))
                fixtures << path;
        }
    }
    if (unwatched && !Poll.isActive())
        Poll.start();
    else if (!unwatched && Poll.isActive())
        Poll.stop();

    // Gone: a slot whose path is missing, or leads to another device now.
    for (auto& [path, slot] : Slots) {
        const QString device = PortDevice(path);
        const bool here = present.contains(path) && (slot.Device.isEmpty() || device == slot.Device);
        if (here)
            continue;
        switch (slot.State) {
        case TSlot::TState::Flashing:
            slot.WentAway = true; // its update fails, or ends; either way it comes back as new
            break;
        case TSlot::TState::Settling:
        case TSlot::TState::Ended:
            slot.State = TSlot::TState::Waiting;
            slot.Device.clear();
            slot.Presence.reset(); // a fixture's adapter went: no board to wait for
            Show(path, QStringLiteral("waiting")); // a failure stays in sight
            break;
        case TSlot::TState::Waiting:
            break;
        }
    }
    // Appeared: settle, then flash.
    qint64 nextSettle = -1;
    for (const QString& path : present) {
        TSlot& slot = Slots[path];
        if (slot.State == TSlot::TState::Waiting) {
            const QString device = PortDevice(path);
            // One device named by two patterns (its by-path link and its tty) is one unit.
            bool taken = false;
            for (const auto& [other, s] : Slots)
                taken = taken || (other != path && s.State != TSlot::TState::Waiting && s.Device == device);
            if (taken)
                continue;
            slot.State = TSlot::TState::Settling;
            slot.Device = device;
            slot.Fixture = fixtures.contains(path);
            slot.Calling = false;
            slot.ShowsFailure = false; // the next unit is in: the last one's failure was seen
            slot.Since.start();
            RedrawRows();
        }
        if (slot.State == TSlot::TState::Settling) {
            const qint64 left = SettleMs - slot.Since.elapsed();
            if (left <= 0)
                Flash(path, slot);
            else if (nextSettle < 0 || left < nextSettle)
                nextSettle = left;
        }
    }
    if (nextSettle >= 0)
        Settle.start(static_cast<int>(nextSettle));
}

// The unit's number, into its own image: the same again for a unit that comes back to
// finish (it went away in the middle). When the numbers have run out the slot takes no
// unit (said once); while the record cannot give one, the unit waits and is tried again.
bool TStation::NumberUnit(const QString& path, TSlot& slot, TRunDevice& unit)
{
    // (A fixture's next board is a unit of its own, whatever came before it.)
    const TLedgerUnit* continued = Ledger.Continued(path, unit.Device, slot.Fixture);
    const QString earlier = continued ? continued->Last.Device.UnitNumber : QString();
    const TTakenNumber taken = Numbers->Take(unit.Device, *Facts, earlier);
    if (taken.Kind == TTakenNumber::TKind::Taken) {
        if (WaitingForRecord)
            Notice(QStringLiteral("belvoran-flash: the record %1 gives numbers again").arg(Numbers->Record().Name()));
        WaitingForRecord = false;
        GiveNumber(unit, taken, *Numbers, *Image);
        return true;
    }
    if (taken.Kind == TTakenNumber::TKind::RunOut) {
        slot.State = TSlot::TState::Ended;
        slot.ShowsFailure = true;
        slot.LastOk = false;
        slot.Verdict = QStringLiteral("not flashed: no serial number left");
        slot.Reason = QStringLiteral("no number");
        if (!NumbersRanOut)
            Notice(QStringLiteral("belvoran-flash: %1: the station takes no new unit").arg(taken.Problem));
        NumbersRanOut = true;
        Show(path, slot.Verdict);
        return false;
    }
    // Said once while it lasts: the reason's words change as a server goes and comes.
    if (!WaitingForRecord)
        Notice(QStringLiteral("belvoran-flash: no new unit starts: %1").arg(taken.Problem));
    WaitingForRecord = true;
    slot.Since.start(); // settling again: tried at the next look
    Settle.start(SettleMs);
    return false;
}

void TStation::Flash(const QString& path, TSlot& slot)
{
    TRunDevice unit;
    unit.Device = IdentifyDevice(path, slot.Device);
    if (Numbers && !NumberUnit(path, slot, unit))
        return;
    slot.State = TSlot::TState::Flashing;
    slot.WentAway = false;
    slot.Acknowledged = 0;
    // A fixture's update is a unit's only once a board answers; until then it calls.
    slot.Contact = !slot.Fixture;
    slot.View = std::make_unique<TSlotView>([this, path](int acknowledged) { Slots[path].Acknowledged = acknowledged; },
                                            [this, path] { OnContact(path); });
    slot.Identity = unit.Device;
    if (!slot.Fixture) {
        ++slot.Attempt;
        slot.Unit = Ledger.Begin(path, slot.Identity);
    }
    // A fixture's calls that no board answered are no unit's, and no report's; the number
    // such a call took never left for the line, and goes back.
    const auto report = [this, path](const TDeviceReport& r) {
        if (ReportsAUnit(Slots[path], r.Result)) {
            if (OnReport)
                OnReport(r);
        } else if (Numbers) {
            Numbers->Ended(r, *Facts);
        }
    };
    slot.Run = new TFlashRun({unit}, Image, *slot.View, Settings, report);
    connect(slot.Run, &TFlashRun::Done, this, [this, path] { OnUnitDone(path); }, Qt::QueuedConnection);
    const QString details = slot.Identity.Details();
    if (!slot.Fixture) {
        Show(path, details.isEmpty() ? QStringLiteral("flashing") : QStringLiteral("flashing (%1)").arg(details));
    } else if (!slot.Calling) {
        slot.Calling = true;
        Show(path, QStringLiteral("waiting for a board"));
    }
    slot.Run->Start();
    if (Screen.OnTerminal() && !Ticker.isActive())
        Ticker.start();
}

bool TStation::ReportsAUnit(const TSlot& slot, const TDeviceResult& result) const
{
    // A port that could not be opened, or failed, is the operator's to see in a fixture too.
    return slot.Contact || result.Kind != TDeviceResult::TKind::Ended;
}

void TStation::OnContact(const QString& path)
{
    TSlot& slot = Slots[path];
    if (slot.Contact || slot.State != TSlot::TState::Flashing)
        return;
    // A board answered: a unit of its own, whatever board came before it through this adapter.
    slot.Contact = true;
    slot.Calling = false;
    slot.ShowsFailure = false; // the next unit is in: the last one's failure was seen
    ++slot.Attempt;
    slot.Unit = Ledger.Begin(path, slot.Identity, true);
    const QString details = slot.Identity.Details();
    Show(path, details.isEmpty() ? QStringLiteral("flashing") : QStringLiteral("flashing (%1)").arg(details));
}

void TStation::OnBoardGone(const QString& path)
{
    TSlot& slot = Slots[path];
    slot.Presence.reset();
    if (!Stopping && slot.State == TSlot::TState::Ended)
        Flash(path, slot); // the slot is free: call the next board
}

// What the operator does about a failed unit: re-plug it, which resets it too; but a
// port that another program holds (or this user may not open) stays so when the unit is
// re-plugged: then the port's own step (close that program), or its message's words.
QString TStation::StepAfter(const TDeviceResult& result)
{
    if (result.Kind == TDeviceResult::TKind::PortNotOpened && result.Advice != NextSteps::PortMissing())
        return result.NextStep();
    return ReplugToRetry();
}

void TStation::OnUnitDone(const QString& path)
{
    TSlot& slot = Slots[path];
    TFlashRun* run = slot.Run;
    slot.Run = nullptr;
    const TDeviceReport report = run->Reports().front();
    delete run; // its thread has ended
    slot.View.reset();
    slot.State = TSlot::TState::Ended;
    if (!ReportsAUnit(slot, report.Result)) {
        // No board answered the fixture's calls (or the station stops, or the adapter went).
        if (Stopping) {
            if (!Running())
                Finish();
        } else if (slot.WentAway || report.Result.Outcome == TUpdateOutcome::DeviceLost) {
            slot.State = TSlot::TState::Waiting;
            slot.Device.clear();
            Show(path, QStringLiteral("waiting"));
            Scan();
        } else {
            Flash(path, slot); // call again
        }
        return;
    }
    const bool interrupted = report.Result.Kind == TDeviceResult::TKind::Ended &&
                             report.Result.Outcome == TUpdateOutcome::Cancelled;
    // Unplugged in the middle of its update: "device lost", whatever the line said last.
    const bool lost = !report.Result.Ok() &&
                      (slot.WentAway || (report.Result.Kind == TDeviceResult::TKind::Ended &&
                                         report.Result.Outcome == TUpdateOutcome::DeviceLost));
    slot.LastOk = report.Result.Ok();
    slot.Verdict = slot.LastOk ? QStringLiteral("OK") : Printable(TFlashView::WithoutPort(path, report.Result.Verdict()));
    slot.Reason = lost ? QStringLiteral("device lost") : report.Result.Category();
    slot.Step = lost ? ReplugToRetry() : StepAfter(report.Result);
    slot.ShowsFailure = !slot.LastOk;
    // An update that the station stopped counts as its unit's, interrupted.
    if (interrupted)
        Interrupted = true;
    if (slot.Unit < 0) // a fixture's port that failed before any board answered
        slot.Unit = Ledger.Begin(path, slot.Identity, true);
    Ledger.End(slot.Unit, report, lost);
    slot.Unit = -1;
    const QString seconds = QStringLiteral("  %1 s").arg(report.Result.Seconds, 0, 'f', 1);
    if (slot.LastOk) {
        Show(path, slot.Verdict + seconds);
    } else {
        const QString next = interrupted || slot.Step.isEmpty() ? QString() : QStringLiteral("; ") + slot.Step;
        Show(path, QStringLiteral("failed: ") + slot.Verdict + next + seconds);
        if (!interrupted)
            Screen.Failed(path, slot.Reason + QStringLiteral(": ") + slot.Verdict, slot.Step);
    }
    if (!interrupted) // the end follows with them
        Screen.Totals(Totals());
    if (!Running())
        Ticker.stop();
    if (Stopping) {
        if (!Running())
            Finish();
        return;
    }
    if (slot.WentAway) { // unplugged during its update: whatever is there now is new
        slot.State = TSlot::TState::Waiting;
        slot.Device.clear();
    } else if (slot.Fixture && report.Result.Kind == TDeviceResult::TKind::Ended) {
        // The board stays until it falls silent; then the slot calls the next one.
        slot.Presence = std::make_unique<TBoardPresence>(slot.Device, Settings);
        connect(slot.Presence.get(), &TBoardPresence::Gone, this, [this, path] { OnBoardGone(path); });
        slot.Presence->Start();
    }
    Scan();
}

bool TStation::Running() const
{
    for (const auto& [path, slot] : Slots)
        if (slot.State == TSlot::TState::Flashing)
            return true;
    return false;
}

QString TStation::Totals() const { return Ledger.Totals(); }

std::vector<TSlotShown> TStation::Shown() const
{
    std::vector<TSlotShown> shown;
    for (const auto& [path, slot] : Slots) {
        TSlotShown row;
        row.Path = path;
        row.Fixed = slot.Fixed;
        row.Attempt = slot.Attempt;
        row.Verdict = slot.Verdict;
        row.Reason = slot.Reason;
        row.Step = slot.Step;
        switch (slot.State) {
        case TSlot::TState::Settling:
            row.State = TSlotShown::TState::PluggedIn;
            break;
        case TSlot::TState::Flashing:
            if (slot.Contact) {
                row.State = TSlotShown::TState::Flashing;
                row.Percent = slot.Acknowledged * 100 / P::BlockCount;
            } else { // a fixture calling: the last board's failure stays until the next answers
                row.State = slot.ShowsFailure ? TSlotShown::TState::Failed : TSlotShown::TState::WaitingForBoard;
            }
            break;
        case TSlot::TState::Ended:
        case TSlot::TState::Waiting:
            row.State = slot.ShowsFailure                             ? TSlotShown::TState::Failed
                        : slot.State == TSlot::TState::Ended && slot.LastOk ? TSlotShown::TState::Ok
                                                                        : TSlotShown::TState::Waiting;
            break;
        }
        shown.push_back(row);
    }
    return shown;
}

void TStation::Show(const QString& path, const QString& event)
{
    Screen.Event(path, event);
    RedrawRows();
}

void TStation::RedrawRows() { Screen.Draw(Shown(), Totals()); }

void TStation::Notice(const QString& line)
{
    Screen.Notice(line);
    RedrawRows();
}

void TStation::Stop()
{
    if (Stopping)
        return;
    Stopping = true;
    Watcher.removePaths(Watcher.directories());
    Poll.stop();
    Settle.stop();
    for (auto& [path, slot] : Slots)
        slot.Presence.reset();
    // An update that has just ended, its verdict still on its way here, is not stopped:
    // only an update whose outcome says so was interrupted (OnUnitDone).
    for (auto& [path, slot] : Slots)
        if (slot.State == TSlot::TState::Flashing)
            slot.Run->Interrupt();
    if (!Running())
        Finish();
}

void TStation::Finish()
{
    if (Finished)
        return;
    Finished = true;
    Ticker.stop();
    std::vector<TFailedUnit> failed;
    for (const TLedgerUnit& unit : Ledger.Units())
        if (unit.Ended() && !unit.Last.Result.Ok())
            failed.push_back({unit.Slot, unit.Device.Details(),
                              unit.Last.Result.Category() + QStringLiteral(": ") + unit.Last.Result.Verdict(),
                              unit.Attempts});
    Screen.End(Shown(), Totals(), failed);
    std::vector<TDeviceResult> results;
    for (const TDeviceReport& report : Ledger.Reports())
        results.push_back(report.Result);
    emit Done(ExitStatus::OfRun(results, Interrupted));
}
