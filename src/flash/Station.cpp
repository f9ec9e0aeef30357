#include "flash/Station.h"

#include "flash/ExitStatus.h"
#include "flash/FlashRun.h"
#include "flash/FlashView.h"
#include "flash/LogView.h"
#include "flash/OutputStreams.h"
#include "flash/PortLookup.h"
#include "flash/Summary.h"
#include "flash/TerminalRows.h"
#include "ComPort/LineAddress.h"
#include "ComPort/NameBytes.h"
#include "UpdateEngine/Protocol.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <unistd.h>

namespace P = BelvoranProtocol;

// What the station sees of one unit's update: how far it came, for its row.
class TSlotView : public TFlashView, public TUpdateObserver {
public:
    explicit TSlotView(std::function<void(int)> progress) : Progress(std::move(progress)) {}
    TUpdateObserver& Observer(int) override { return *this; }
    void BlockAcknowledged(int, int blocksDone) override { Progress(blocksDone); }

private:
    std::function<void(int)> Progress;
};

namespace {

bool IsPattern(const QString& s) { return s.contains(QRegularExpression(QStringLiteral("[*?\\[]"))); }

// The paths that a pattern matches now: a plain path when it exists (a link that leads
// nowhere is no device), a shell pattern's matches in its folder.
QStringList Matches(const QString& pattern)
{
    if (!IsPattern(pattern))
        return QFileInfo(pattern).canonicalFilePath().isEmpty() ? QStringList() : QStringList{pattern};
    const QFileInfo info(pattern);
    const QDir dir = info.dir();
    QStringList found;
    for (const QFileInfo& entry : dir.entryInfoList({info.fileName()}, QDir::System | QDir::Files, QDir::Name))
        if (!entry.canonicalFilePath().isEmpty())
            found << entry.filePath();
    return found;
}

QString FolderOf(const QString& pattern) { return QFileInfo(pattern).absolutePath(); }

} // namespace

TStation::TStation(QStringList patterns, std::shared_ptr<const THexFileToInt> image, TJobSettings settings,
                   std::function<void(const TDeviceReport&)> onReport, std::FILE* out, bool quiet, bool timestamps)
    : Patterns(std::move(patterns)), Image(std::move(image)), Settings(settings), OnReport(std::move(onReport)),
      Out(out), Quiet(quiet), Timestamps(timestamps)
{
    OnTerminal = !Quiet && ::isatty(::fileno(Out));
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
            pattern = path;
        }
        if (IsPattern(FolderOf(pattern))) {
            problem = QStringLiteral("%1: only the last part of a port pattern may have * ? or [ ]").arg(pattern);
            return false;
        }
        if (!IsPattern(pattern))
            Slots[pattern].Fixed = true;
    }
    if (!Quiet && !OnTerminal)
        for (const QString& pattern : Patterns)
            Render(pattern, QStringLiteral("waiting"));
    Scan();
    RedrawRows(); // the rows of the waiting slots, before anything is plugged in
    return true;
}

void TStation::Scan()
{
    if (Stopping)
        return;
    // Watch every folder that exists; poll while one does not (yet).
    bool folderMissing = false;
    QStringList present;
    for (const QString& pattern : Patterns) {
        const QString folder = FolderOf(pattern);
        if (QFileInfo(folder).isDir()) {
            if (!Watcher.directories().contains(folder))
                Watcher.addPath(folder);
        } else {
            folderMissing = true;
        }
        for (const QString& path : Matches(pattern))
            if (!present.contains(path))
                present << path;
    }
    if (folderMissing && !Poll.isActive())
        Poll.start();
    else if (!folderMissing && Poll.isActive())
        Poll.stop();

    // Gone: a slot whose path is missing, or leads to another device now.
    for (auto& [path, slot] : Slots) {
        const QString device = QFileInfo(path).canonicalFilePath();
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
            Render(path, QStringLiteral("waiting"));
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
            const QString device = QFileInfo(path).canonicalFilePath();
            // One device named by two patterns (its by-path link and its tty) is one unit.
            bool taken = false;
            for (const auto& [other, s] : Slots)
                taken = taken || (other != path && s.State != TSlot::TState::Waiting && s.Device == device);
            if (taken)
                continue;
            slot.State = TSlot::TState::Settling;
            slot.Device = device;
            slot.Since.start();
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

void TStation::Flash(const QString& path, TSlot& slot)
{
    slot.State = TSlot::TState::Flashing;
    slot.WentAway = false;
    slot.Printed = false;
    slot.Acknowledged = 0;
    slot.Verdict.clear();
    slot.View = std::make_unique<TSlotView>([this, path](int acknowledged) {
        Slots[path].Acknowledged = acknowledged;
    });
    const TDeviceIdentity identity = IdentifyDevice(path, slot.Device);
    slot.Run = new TFlashRun({TRunDevice{identity, std::nullopt}}, Image, *slot.View, Settings, OnReport);
    connect(slot.Run, &TFlashRun::Done, this, [this, path] { OnUnitDone(path); }, Qt::QueuedConnection);
    const QString details = identity.Details();
    Render(path, details.isEmpty() ? QStringLiteral("flashing") : QStringLiteral("flashing (%1)").arg(details));
    slot.Run->Start();
    if (OnTerminal && !Ticker.isActive())
        Ticker.start();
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
    const bool interrupted = report.Result.Kind == TDeviceResult::TKind::Ended &&
                             report.Result.Outcome == TUpdateOutcome::Cancelled;
    // An update that the station stopped is no unit's verdict.
    if (interrupted)
        Interrupted = true;
    else
        Units.push_back(report);
    slot.Verdict = report.Result.Ok() ? QStringLiteral("OK") : QStringLiteral("failed: ") + Printable(report.Result.Verdict());
    Render(path, QStringLiteral("%1  %2 s").arg(slot.Verdict).arg(report.Result.Seconds, 0, 'f', 1));
    if (!OnTerminal && !Quiet && !interrupted)
        TFlashView::WriteLine(Out, (Timestamps ? TLogView::Timestamp() : QString()) + Totals());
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

QString TStation::Totals() const { return QStringLiteral("totals: ") + TotalsLine(Units, QStringLiteral("unit")); }

void TStation::Render(const QString& path, const QString& event)
{
    if (Quiet)
        return;
    if (OnTerminal) {
        RedrawRows();
        return;
    }
    TFlashView::WriteLine(Out, (Timestamps ? TLogView::Timestamp() : QString()) + path + QStringLiteral(": ") + event);
}

void TStation::Notice(const QString& line)
{
    if (OnTerminal) {
        OutputStreams::Write(Out, TerminalRows::BackOver(LiveLines));
        LiveLines = 0;
    }
    TFlashView::WriteLine(stderr, line);
    RedrawRows();
}

void TStation::RedrawRows()
{
    if (!OnTerminal)
        return;
    const QSize size = TerminalRows::Size(Out);
    const int width = size.width() - 1; // a full line would leave the cursor at its end
    const int room = size.height() - 1; // lines for rows; one stays for the cursor
    const auto lines = [width](const QString& text) { return TerminalRows::Lines(text, width + 1); };
    struct TRow {
        QString Text;
        TSlot* Slot = nullptr; // null for a pattern's row
        QString Path;
    };
    // A path keeps its end, where slots differ, and is cut for the row to fit (a long
    // verdict wraps: the lines are counted below).
    const auto cut = [width](const QString& path, const QString& state) {
        return TerminalRows::CutKeepingEnd(path, qMax(8, width - 2 - int(state.size())));
    };
    const QString waiting = QStringLiteral("waiting for devices");
    std::vector<TRow> rows;
    for (const QString& pattern : Patterns)
        if (IsPattern(pattern))
            rows.push_back({cut(Printable(pattern), waiting) + QStringLiteral("  ") + waiting, nullptr, pattern});
    for (auto& [path, slot] : Slots) {
        if (slot.State == TSlot::TState::Ended && slot.Printed)
            continue;
        QString state;
        switch (slot.State) {
        case TSlot::TState::Waiting:
            if (!slot.Fixed)
                continue;
            state = QStringLiteral("waiting");
            break;
        case TSlot::TState::Settling:
            state = QStringLiteral("plugged in");
            break;
        case TSlot::TState::Flashing:
            state = QStringLiteral("flashing %1%").arg(slot.Acknowledged * 100 / P::BlockCount);
            break;
        case TSlot::TState::Ended:
            state = slot.Verdict;
            break;
        }
        rows.push_back({cut(Printable(path), state) + QStringLiteral("  ") + state, &slot, path});
    }
    const QString totals = Totals();
    QByteArray bytes = TerminalRows::BackOver(LiveLines);
    const auto linesOf = [&] {
        int n = lines(totals);
        for (const TRow& row : rows)
            n += lines(row.Text);
        return n;
    };
    // Not all fit: the verdicts of ended units become permanent lines, printed once, and
    // only the slots still in use keep a row.
    if (linesOf() > room) {
        std::vector<TRow> inUse;
        for (TRow& row : rows) {
            if (row.Slot && row.Slot->State == TSlot::TState::Ended) {
                bytes += (Printable(row.Path) + QStringLiteral(": ") + row.Slot->Verdict + QLatin1Char('\n')).toUtf8();
                row.Slot->Printed = true;
            } else {
                inUse.push_back(row);
            }
        }
        rows = inUse;
    }
    // Still too many: as many rows as fit, and one line for the rest.
    std::size_t shown = rows.size();
    QString more;
    if (linesOf() > room) {
        const int available = room - lines(totals) - 1; // the line for the rest
        int used = 0;
        shown = 0;
        while (shown < rows.size() && used + lines(rows[shown].Text) <= available)
            used += lines(rows[shown++].Text);
        int flashing = 0, plugged = 0, idle = 0;
        for (std::size_t i = shown; i < rows.size(); ++i) {
            const TSlot* slot = rows[i].Slot;
            if (slot && slot->State == TSlot::TState::Flashing)
                ++flashing;
            else if (slot && slot->State == TSlot::TState::Settling)
                ++plugged;
            else
                ++idle;
        }
        QStringList parts;
        if (flashing > 0)
            parts << QStringLiteral("%1 flashing").arg(flashing);
        if (plugged > 0)
            parts << QStringLiteral("%1 plugged in").arg(plugged);
        if (idle > 0)
            parts << QStringLiteral("%1 waiting").arg(idle);
        more = QStringLiteral("+%1 more: %2").arg(rows.size() - shown).arg(parts.join(QStringLiteral(", "))).left(width);
    }
    LiveLines = 0;
    QStringList live;
    for (std::size_t i = 0; i < shown; ++i)
        live << rows[i].Text;
    if (!more.isEmpty() && room - lines(totals) >= 1)
        live << more;
    live << totals;
    for (const QString& row : live) {
        bytes += (row + QLatin1Char('\n')).toUtf8();
        LiveLines += lines(row);
    }
    OutputStreams::Write(Out, bytes);
}

void TStation::Stop()
{
    if (Stopping)
        return;
    Stopping = true;
    Watcher.removePaths(Watcher.directories());
    Poll.stop();
    Settle.stop();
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
    if (!Quiet) {
        if (OnTerminal)
            RedrawRows();
        else
            TFlashView::WriteLine(Out, (Timestamps ? TLogView::Timestamp() : QString()) + Totals());
    } else {
        TFlashView::WriteLine(stderr, Totals());
    }
    std::vector<TDeviceResult> results;
    for (const TDeviceReport& unit : Units)
        results.push_back(unit.Result);
    emit Done(ExitStatus::OfRun(results, Interrupted));
}
