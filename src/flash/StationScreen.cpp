/*
 * Turns a station's slots into output in one of three modes fixed by the constructor: quiet, rows
 * on a live terminal, or plain lines. Draw builds a text row for each pattern and for each slot
 * that is to be seen, and Area fits them to the terminal's height. The OK rows that Area turned
 * into permanent lines are remembered in Printed, so that later draws leave them out. Event and
 * Totals write only in plain-line mode. Notice takes the rows off the screen, so a Draw has to
 * follow it.
 */
#include "flash/StationScreen.h"

#include "flash/FlashView.h"
#include "flash/LogView.h"
#include "ComPort/NameBytes.h"
#include "ComPort/PortProbe.h"

#include <QFileInfo>
#include <unistd.h>

namespace {

// The pattern's or slot's path, cut (keeping its end, where slots differ) to leave room
// for what follows it.
QString Cut(const QString& path, const QString& state, int width)
{
    // The 2 is the gap between path and state: at width 79 with "waiting" (7 characters) the path
    // may take 70. It keeps at least 8 characters however long the state is, so a row can still
    // exceed the width and wrap.
    return TerminalRows::CutKeepingEnd(path, qMax(8, width - 2 - int(state.size())));
}

// A slot's path as the user names it: COM5 for Windows' "\\.\COM5".
QString Shown(const QString& path) { return Printable(ShownPortPath(path)); }

} // namespace

// Terminal is false under quiet even when `out` is a terminal, so the branches on Terminal need
// not ask about Quiet.
TStationScreen::TStationScreen(std::FILE* out, bool quiet, bool timestamps, QStringList waitingPatterns)
    : Out(out), Quiet(quiet), Timestamps(timestamps), Terminal(!quiet && TerminalRows::IsLiveTerminal(out)),
      WaitingPatterns(std::move(waitingPatterns)), Area(out, TerminalRows::ColourFor(out))
{
}

void TStationScreen::WriteLine(std::FILE* stream, const QString& line) const
{
    TFlashView::WriteLine(stream, (Timestamps ? TLogView::Timestamp() : QString()) + line);
}

void TStationScreen::Event(const QString& path, const QString& event)
{
    if (!Quiet && !Terminal)
        WriteLine(Out, ShownPortPath(path) + QStringLiteral(": ") + event);
}

void TStationScreen::Totals(const QString& totals)
{
    if (!Quiet && !Terminal)
        WriteLine(Out, totals);
}

void TStationScreen::Notice(const QString& line)
{
    // Clear also sets the count of live lines to zero, so the next Draw starts below this line
    // instead of moving up over it.
    if (Terminal)
        Area.Clear();
    TFlashView::WriteLine(stderr, line);
}

void TStationScreen::Failed(const QString& path, const QString& verdict, const QString& step)
{
    if (Quiet)
        TFlashView::WriteLine(stderr, TFlashView::OfPort(path, step.isEmpty() ? verdict : verdict + QStringLiteral("; ") + step));
}

QString TStationScreen::Row(const TSlotShown& slot, int width)
{
    QString state;
    switch (slot.State) {
    case TSlotShown::TState::Waiting:
        state = QStringLiteral("waiting");
        break;
    case TSlotShown::TState::PluggedIn:
        state = QStringLiteral("plugged in");
        break;
    case TSlotShown::TState::WaitingForBoard:
        state = QStringLiteral("waiting for a board");
        break;
    case TSlotShown::TState::Flashing:
        state = QStringLiteral("flashing %1%").arg(slot.Percent);
        break;
    case TSlotShown::TState::Ok:
        state = slot.Verdict;
        break;
    case TSlotShown::TState::Failed: {
        const QString step = slot.Step.isEmpty() ? QString() : QStringLiteral("; ") + slot.Step;
        // Both texts go in with one arg call, so a percent sign followed by a digit in a verdict
        // is not taken for a placeholder.
        state = QStringLiteral("failed: %1%2").arg(slot.Verdict, step);
        const QString brief = QStringLiteral("failed: %1%2").arg(slot.Reason, step);
        // The full verdict gives way only when it fits neither beside the whole path nor beside
        // one cut to 8 characters, the least that Cut leaves. At width 79 a state of 69 characters
        // still fits (8 + 2 + 69); one of 70 is replaced, unless the path is shorter than 8.
        if (Shown(slot.Path).size() + 2 + state.size() > width && 8 + 2 + state.size() > width)
            state = brief; // the reason in short, the verdict is in the log and at the end
        break;
    }
    }
    return Cut(Shown(slot.Path), state, width) + QStringLiteral("  ") + state;
}

void TStationScreen::Draw(const std::vector<TSlotShown>& shown, const QString& totals)
{
    if (!Terminal)
        return;
    using TerminalRows::TLiveRow;
    const QSize size = TerminalRows::Size(Out);
    const int width = size.width() - 1;
    const QString waiting = QStringLiteral("waiting for devices");
    std::vector<TLiveRow> rows;
    // Runs parallel to `rows`: Area.Draw and `more` speak of rows by index, so every push to one
    // needs its push to the other.
    std::vector<const TSlotShown*> of; // the slot of each row; null for a pattern's
    for (const QString& pattern : WaitingPatterns) {
        TLiveRow row;
        row.Text = Cut(Printable(pattern), waiting, width) + QStringLiteral("  ") + waiting;
        rows.push_back(row);
        of.push_back(nullptr);
    }
    for (const TSlotShown& slot : shown) {
        if (slot.State == TSlotShown::TState::Waiting && !slot.Fixed)
            continue;
        // The attempt is part of the key: once attempt 1 is printed it stays out, while an OK
        // attempt 2 in the same slot gets a row again.
        if (slot.State == TSlotShown::TState::Ok && Printed.count({slot.Path, slot.Attempt}))
            continue;
        TLiveRow row;
        row.Text = Row(slot, width);
        if (slot.State == TSlotShown::TState::Ok) {
            row.Fold = TLiveRow::TFold::Permanent;
            row.Colour = TerminalRows::TColour::Good;
            // The path is not cut here, since a line that is never redrawn may wrap.
            row.PermanentText = Shown(slot.Path) + QStringLiteral(": ") + slot.Verdict;
        } else if (slot.State == TSlotShown::TState::Failed) {
            row.Fold = TLiveRow::TFold::Kept;
            row.Colour = TerminalRows::TColour::Bad;
        }
        rows.push_back(row);
        of.push_back(&slot);
    }
    // Two failed rows, one flashing and two waiting give "+2 more failed: a, b; +3 more: 1
    // flashing, 2 waiting". The failed ones lead because Area cuts this line at its right end. A
    // pattern's row, whose slot is null, counts as waiting.
    const auto more = [&of](const std::vector<std::size_t>& hidden) {
        int flashing = 0, plugged = 0, idle = 0;
        QStringList failed; // by their slots' names, where they differ
        for (std::size_t i : hidden) {
            const TSlotShown* slot = of[i];
            if (slot && slot->State == TSlotShown::TState::Failed)
                failed << Printable(QFileInfo(slot->Path).fileName());
            else if (slot && slot->State == TSlotShown::TState::Flashing)
                ++flashing;
            else if (slot && slot->State == TSlotShown::TState::PluggedIn)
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
        QStringList line;
        if (!failed.isEmpty())
            line << QStringLiteral("+%1 more failed: %2").arg(failed.size()).arg(failed.join(QStringLiteral(", ")));
        if (!parts.isEmpty())
            line << QStringLiteral("+%1 more: %2").arg(hidden.size() - failed.size()).arg(parts.join(QStringLiteral(", ")));
        return line.join(QStringLiteral("; "));
    };
    // Area returns only Permanent rows, and only OK slots are made Permanent above, so of[i] is
    // not null here.
    for (std::size_t i : Area.Draw(rows, {totals}, size, more))
        Printed.insert({of[i]->Path, of[i]->Attempt});
}

void TStationScreen::End(const std::vector<TSlotShown>& shown, const QString& totals,
                         const std::vector<TFailedUnit>& failed)
{
    QStringList list;
    if (!failed.empty()) {
        list << QStringLiteral("%1 failed unit%2:").arg(failed.size()).arg(failed.size() == 1 ? "" : "s");
        for (const TFailedUnit& unit : failed)
            list << QStringLiteral("  %1%2: %3%4")
                        .arg(Printable(unit.Slot),
                             unit.Identity.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(Printable(unit.Identity)),
                             Printable(unit.Reason),
                             unit.Attempts > 1 ? QStringLiteral(" (%1 attempts)").arg(unit.Attempts) : QString());
    }
    if (Quiet) {
        TFlashView::WriteLine(stderr, totals);
        for (const QString& line : list)
            TFlashView::WriteLine(stderr, line);
    } else if (Terminal) {
        // A last draw brings the rows to their final state; Leave then writes the list below them
        // and forgets their line count, so that nothing moves back over them.
        Draw(shown, totals);
        Area.Leave(list, TerminalRows::TColour::Bad);
    } else {
        WriteLine(Out, totals);
        for (const QString& line : list)
            WriteLine(Out, line);
    }
}
