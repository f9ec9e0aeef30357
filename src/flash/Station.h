#pragma once

// --station: a production line's flashing station. It watches for devices that match the
// port patterns to appear (QFileSystemWatcher on their folders; polling twice a second
// for a folder that does not exist yet, such as /dev/serial/by-path before the first
// adapter, and for Windows COM ports, which the dialog's presence check finds), gives each new one a moment to settle, and flashes it, several at once, each
// on a thread of its own at its own line's pace. A device is flashed once per plug-in:
// after its verdict it is left alone until it goes away and comes back. A fixture's port
// (its adapter stays, the boards come and go behind it) keeps calling while no board
// answers ("waiting for a board"); each board that answers is a unit, and after its
// verdict the slot is free again once the board has fallen silent (TBoardPresence).
// What the operator sees is TStationScreen's; which unit an update belongs to,
// TUnitLedger's.

#include "flash/BoardPresence.h"
#include "flash/FlashJob.h"
#include "flash/ImageFileWatch.h"
#include "flash/FlashRun.h"
#include "flash/JsonReport.h"
#include "flash/StationScreen.h"
#include "flash/UnitLedger.h"

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class TFlashRun;
class THexFileToInt;
class TUnitNumbers;

class TStation : public QObject {
    Q_OBJECT
public:
    // How long a device that appeared is left alone before it is opened: udev is still
    // setting up its links and permissions, and the adapter its line.
    static constexpr int SettleMs = 500;

    TStation(QStringList patterns, std::shared_ptr<const THexFileToInt> image, TJobSettings settings,
             std::function<void(const TDeviceReport&)> onReport, std::FILE* out, bool quiet, bool timestamps);
    ~TStation() override;

    // The patterns (as given, among those of the constructor) whose ports are fixtures'.
    void SetFixtures(const QStringList& patterns) { FixturePatterns = patterns; }
    // The HEX file as loaded (path, its name as shown, the hash of its bytes): when it
    // changes on disk the station says so, once, and flashes on the image it loaded.
    void WatchImageFile(const QString& path, const QString& shownName, const QString& sha256);

    // Each unit's serial number from `numbers`, written into its image (--serial-at).
    void SetNumbers(TUnitNumbers* numbers, const TRunFacts& facts)
    {
        Numbers = numbers;
        Facts = &facts;
    }

    // Starts watching; false with `problem` set when a pattern is not one the station takes.
    bool Start(QString& problem);
    // Ctrl-C, SIGTERM, SIGHUP: running updates stop, the totals are printed, Done follows.
    void Stop();
    // The terminal was resized: the rows are drawn again at its new size.
    void Resized() { RedrawRows(); }
    // A line of the program's own on standard error (a report the log could not take):
    // on a terminal it goes above the rows, which are drawn again below it.
    void Notice(const QString& line);

    // The units so far, each with its attempts and latest report.
    const TUnitLedger& Units() const { return Ledger; }

signals:
    // 0 when every flashed unit was OK; 130 when stopped in the middle of an update.
    void Done(int exitStatus);

private:
    struct TSlot {
        enum class TState { Waiting, Settling, Flashing, Ended };
        TState State = TState::Waiting;
        QString Device;        // the device behind the path when it was flashed
        bool Fixed = false;    // named by the user, not found by a pattern: its row stays
        bool Fixture = false;  // its adapter stays; the boards come and go behind it
        bool Contact = true;   // a board answered in this update (a fixture's may not)
        bool Calling = false;  // a fixture's: waiting for a board, said once
        TDeviceIdentity Identity; // of the update running
        std::unique_ptr<TBoardPresence> Presence; // a fixture's board after its verdict
        bool WentAway = false; // since its update began
        int Acknowledged = 0;
        int Attempt = 0;       // updates begun in this slot
        // The last unit's failure, shown until the slot's next unit is plugged in.
        bool ShowsFailure = false;
        bool LastOk = false;
        QString Verdict;
        QString Reason;
        int Unit = -1;         // in the ledger, while its update runs
        QString Step; // what the operator does about the failure
        TFlashRun* Run = nullptr;
        std::unique_ptr<class TSlotView> View;
        QElapsedTimer Since; // settling
    };

    void Scan();
    void Flash(const QString& path, TSlot& slot);
    bool NumberUnit(const QString& path, TSlot& slot, TRunDevice& unit);
    void OnUnitDone(const QString& path);
    void OnContact(const QString& path);
    void OnBoardGone(const QString& path);
    bool ReportsAUnit(const TSlot& slot, const TDeviceResult& result) const;
    static QString StepAfter(const TDeviceResult& result);
    void Show(const QString& path, const QString& event);
    void RedrawRows();
    void Finish();
    bool Running() const;
    QString Totals() const;
    std::vector<TSlotShown> Shown() const;

    QStringList Patterns; // each a path or a pattern of paths
    QStringList FixturePatterns;
    std::shared_ptr<const THexFileToInt> Image;
    TJobSettings Settings;
    std::function<void(const TDeviceReport&)> OnReport;
    TUnitNumbers* Numbers = nullptr;
    const TRunFacts* Facts = nullptr;
    bool NumbersRanOut = false;
    bool WaitingForRecord = false; // said: the record cannot give a number now
    TStationScreen Screen;
    QFileSystemWatcher Watcher;
    QTimer Poll;   // for patterns whose folder does not exist or cannot be watched, and COM ports
    QTimer Settle; // the next look at settling devices
    QTimer Ticker; // the rows' percentages on a terminal
    std::map<QString, TSlot> Slots; // by path as matched
    TUnitLedger Ledger;
    std::unique_ptr<TImageFileWatch> ImageFile;
    bool Stopping = false;
    bool Interrupted = false;
    bool Finished = false;
};
