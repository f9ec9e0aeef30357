#pragma once

// What a station shows of its slots, apart from watching them (TStation). On a terminal
// a row per slot and the totals, redrawn in place within the terminal's height
// (TerminalRows' layout, as a run's rows): a failed unit's row stays, with its reason
// and the next step, until that slot's next unit is plugged in; the ended OK units are
// the first to become lines of their own; the slots that still do not fit share one
// line, which names the failed ones among them by their slots. OK is green, a failure
// red, unless NO_COLOR is set. Not on a terminal, each event is a line (with the time
// when asked). With --quiet, only each failed unit's verdict and the end, on standard
// error. At the end the totals, then every unit whose last attempt failed with its slot,
// identity, reason and attempts.

#include "flash/TerminalRows.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

// What the operator does about a failed unit: re-plug it (which resets it, too).
inline QString ReplugToRetry() { return QStringLiteral("re-plug to retry"); }

// A slot as the screen shows it.
struct TSlotShown {
    enum class TState { Waiting, PluggedIn, WaitingForBoard, Flashing, Ok, Failed };
    QString Path;
    TState State = TState::Waiting;
    bool Fixed = false; // named by the user, not found by a pattern: its row stays while waiting
    int Percent = 0;    // flashing
    QString Reason;     // failed: "checksum wrong", "device lost", …
    QString Verdict;    // ended: the verdict in full
    int Attempt = 0;    // the slot's updates so far: each ended one has a row of its own
    QString Step = ReplugToRetry(); // failed: what the operator does; empty when the verdict says it
};

// A unit that failed, for the end of the shift.
struct TFailedUnit {
    QString Slot;
    QString Identity; // what the system knows of the device; may be empty
    QString Reason;   // "checksum wrong: Prüfsumme Fehler: the device sent 76, the sum is 75"
    int Attempts = 1;
};

class TStationScreen {
public:
    // What the operator does about a failed unit, unless its port stands in the way.
    static QString NextStep() { return ReplugToRetry(); }

    // waitingPatterns: the patterns of paths, each a row while nothing matches it.
    TStationScreen(std::FILE* out, bool quiet, bool timestamps, QStringList waitingPatterns);

    bool OnTerminal() const { return Terminal; }
    // Not on a terminal: a slot's event as a line ("PATH: flashing (…)"), and the totals.
    void Event(const QString& path, const QString& event);
    void Totals(const QString& totals);
    // A unit failed: with --quiet its verdict on standard error.
    void Failed(const QString& path, const QString& verdict, const QString& step = NextStep());
    // A line for the user while the station runs, on standard error: above the rows when
    // they are on a terminal (most often the same one); they are drawn again after it.
    void Notice(const QString& line);
    // On a terminal: the rows again.
    void Draw(const std::vector<TSlotShown>& shown, const QString& totals);
    // The end: the totals and the units that failed.
    void End(const std::vector<TSlotShown>& shown, const QString& totals, const std::vector<TFailedUnit>& failed);

    // The row of a slot, within `width` when it can be: a failure's verdict in full when
    // it fits, or else its reason.
    static QString Row(const TSlotShown& slot, int width);

private:
    void WriteLine(std::FILE* stream, const QString& line) const;

    std::FILE* Out;
    bool Quiet;
    bool Timestamps;
    bool Terminal;
    QStringList WaitingPatterns;
    TerminalRows::TLiveArea Area;
    std::set<std::pair<QString, int>> Printed; // slot and attempt of the OK rows printed as lines
};
