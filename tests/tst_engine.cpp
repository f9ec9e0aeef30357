// The update engine on its own, without a window: the real serial component and the
// simulated device on a pseudo-terminal, and an observer that writes down what it hears.

#include "ComPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/ExchangeRules.h"
#include "UpdateEngine/Protocol.h"
#include "UpdateEngine/UpdateEngine.h"
#include "firmware.h"
#include "machinewatch.h"
#include "receivedupdate.h"
#include "simdevice.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>
#include <QtTest>
#include <memory>

namespace P = BelvoranProtocol;

namespace {

// Every event as a short text: "contact", "ack 5", "sum 55", "wrong 0x38", …
class RecordingObserver : public TUpdateObserver {
public:
    QStringList events;
    std::function<void(int)> onAcknowledged;

    void ContactMade() override { events << "contact"; }
    void NoContact() override { events << "no contact"; }
    void TransferStarted() override { events << "start"; }
    void BlockAcknowledged(int nextBlock, int blocksDone) override
    {
        events << QStringLiteral("ack %1").arg(nextBlock);
        if (blocksDone != nextBlock - P::FirstBlock)
            events << QStringLiteral("bad count %1 before %2").arg(blocksDone).arg(nextBlock);
        if (onAcknowledged)
            onAcknowledged(nextBlock);
    }
    void BlockNotAcknowledged(int nextBlock) override { events << QStringLiteral("noack %1").arg(nextBlock); }
    void SumComputed(int sum) override { events << QStringLiteral("sum %1").arg(sum); }
    void ChecksumMatched() override { events << "match"; }
    void ChecksumWrong(int receivedByte) override { events << QStringLiteral("wrong 0x%1").arg(receivedByte, 2, 16, QLatin1Char('0')); }
    void ChecksumMissing() override { events << "missing"; }
    void Cancelled() override { events << "cancelled"; }
};

// Real time, but two ticks later from a moment of the reply: the first time the clock is
// read while the port holds exactly one byte not yet taken (the "K" of an "OK" whose "O"
// was just taken), or `readsLater` reads after that.
class LateLookClock : public TTickClock {
public:
    LateLookClock(const TApdComPort& port, int readsLater) : Port(port), ReadsLater(readsLater) { Real.start(); }
    qint64 Milliseconds() const override
    {
        if (Offset == 0 && (Seen >= 0 || Port.BytesReceived() == 1) && ++Seen == ReadsLater)
            Offset = 2 * TickMs;
        return Real.elapsed() + Offset;
    }
    qint64 RealMsUntil(qint64 clockMs) const override { return qMax<qint64>(0, clockMs - Milliseconds()); }
    bool Jumped() const { return Offset != 0; }

private:
    const TApdComPort& Port;
    const int ReadsLater;
    QElapsedTimer Real;
    mutable int Seen = -1;
    mutable qint64 Offset = 0;
};

// The longest of the gaps a device of random bytes noted (--stream-gaps), in ms.
qint64 LongestStreamGapMs(const QString& path)
{
    QFile file(path);
    qint64 longest = 0;
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray& line : file.readAll().split('\n'))
            longest = qMax(longest, line.trimmed().toLongLong());
    return longest;
}

QStringList Acknowledged(int first, int last)
{
    QStringList events;
    for (int n = first; n <= last; ++n)
        events << QStringLiteral("ack %1").arg(n);
    return events;
}

QStringList CompleteEvents(int sum)
{
    return QStringList{"contact", "start"} + Acknowledged(P::FirstBlock + 1, P::LastBlock) +
           QStringList{QStringLiteral("sum %1").arg(sum), "match"};
}

} // namespace

class TestEngine : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;

    struct Update {
        TApdComPort port;
        THexFileToInt image;
        RecordingObserver observer;
        TUpdateEngine engine{port, image, observer};

        // What the engine handed the line has left this program: the Windows line writes
        // from a thread of its own, so the last block may still be on its way there when
        // the engine returns.
        void WaitUntilSent()
        {
            QTRY_VERIFY_WITH_TIMEOUT(!port.Open() || port.BytesNotSent() == 0, 10000);
        }

        Update(const QString& devicePath, const Firmware& firmware, qint64 speedup)
        {
            port.SetDevice(devicePath);
            if (speedup > 1)
                port.SetTickClock(std::make_shared<TFastTickClock>(speedup));
            image.LoadFile(firmware.path.toStdString());
        }
    };

    static void AddOutcomeColumns()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("wantedSum"); // -1: whatever the random image gives
        QTest::addColumn<qint64>("speedup");
        QTest::addColumn<QStringList>("tail");  // empty: the events of a good update
        QTest::addColumn<TUpdateOutcome>("outcome");
        QTest::addColumn<int>("requests");   // "US" the device received, at least
        QTest::addColumn<int>("imageBytes"); // bytes after "O"; -1: no "O" at all
    }

private slots:
    void outcomes_data()
    {
        AddOutcomeColumns();
        const QStringList complete;
        const auto ok = TUpdateOutcome::ChecksumOk;
        QTest::newRow("reply to the 3rd request") << QStringList{"--reply-at", "3"} << -1 << 2ll << complete << ok << 3 << P::ImageBytes;
        QTest::newRow("reply ok") << QStringList{"--reply", "ok"} << -1 << 2ll << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("reply Ok") << QStringList{"--reply", "Ok"} << -1 << 2ll << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("reply oK") << QStringList{"--reply", "oK"} << -1 << 2ll << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("reply OOK") << QStringList{"--reply", "OOK"} << -1 << 2ll << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("reply after its try") << QStringList{"--reply-late"} << -1 << 2ll << complete << ok << 2 << P::ImageBytes;
        QTest::newRow("noise before replies") << QStringList{"--noise", "7"} << -1 << 2ll << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("k acknowledges") << QStringList{"--ack", "k"} << -1 << 2ll << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("no acknowledgement at the first boundary")
            << QStringList{"--no-ack-after", "4"} << -1 << 4ll << QStringList{"contact", "start", "noack 5"}
            << TUpdateOutcome::BlockNotAcknowledged << 1 << P::BlockSize;
        // What follows the "OK" that ended the handshake is dropped: no acknowledgement.
        QTest::newRow("a leftover OK is no acknowledgement")
            << QStringList{"--reply", "OKOK", "--no-ack-after", "4"} << -1 << 4ll
            << QStringList{"contact", "start", "noack 5"} << TUpdateOutcome::BlockNotAcknowledged << 1 << P::BlockSize;
        // Every request answered, each after the tool's one-tick wait for it is over: the
        // second answer comes after the line went quiet, while the first block is on its
        // way; an "OK" is no acknowledgement.
        QTest::newRow("each request answered a tick late")
            << QStringList{"--reply-every", "--reply-delay", "120", "--baud", "9600", "--no-ack-after", "6"} << -1
            << 1ll << QStringList{"contact", "start", "ack 5", "ack 6", "noack 7"} << TUpdateOutcome::BlockNotAcknowledged
            << 2 << 3 * P::BlockSize;
        // Two acknowledgements for one block: the second comes with the first, before the
        // next block goes out; or, at the line's pace, while that block is on its way,
        // sooner than the device could have received it. ("KK" at the line's pace is one
        // of the two, as the tool happens to read the first "K" alone or with the second.)
        QTest::newRow("KK acknowledges") << QStringList{"--ack", "KK"} << -1 << 2ll
                                         << QStringList{"contact", "start", "noack 5"}
                                         << TUpdateOutcome::BlockNotAcknowledged << 1 << P::BlockSize;
        // (2400 baud: a line slower than the port's 9600 baud. Its "O" and "K" come 4 ms
        // apart, so that even a loaded machine sees the line's pace.)
        QTest::newRow("acknowledged twice at the line's pace")
            << QStringList{"--ack-again", "20", "--baud", "2400"} << -1 << 1ll
            << QStringList{"contact", "start", "ack 5", "noack 6"} << TUpdateOutcome::BlockNotAcknowledged << 1
            << 2 * P::BlockSize;
        // The same at 9600 baud, where a late wake-up of the tool can read the handshake's
        // "O" and "K" together: the line still keeps its pace, and the second "K" is out
        // of turn.
        QTest::newRow("acknowledged twice 30 ms late at 9600 baud")
            << QStringList{"--ack-again", "30", "--baud", "9600", "--checksum-offset", "1"} << 0x4B << 1ll
            << QStringList{"contact", "start", "ack 5", "noack 6"} << TUpdateOutcome::BlockNotAcknowledged << 1
            << 2 * P::BlockSize;
        // A line that carries nothing but O and K at 960 bytes a second never goes quiet
        // after its "OK": no device answered.
        for (const int sum : {0x4B, 0x4F})
            for (const char* seed : {"1", "2"})
                QTest::newRow(qPrintable(QStringLiteral("OK stream, sum 0x%1, seed %2").arg(sum, 0, 16).arg(seed)))
                    << QStringList{"--reply-at", "0", "--random", "960", "--random-from", "OK", "--seed", seed,
                                   "--baud", "9600"}
                    << sum << 1ll << QStringList{"no contact"} << TUpdateOutcome::NoContact << 1 << -1;
        QTest::newRow("missing acknowledgement later")
            << QStringList{"--no-ack-after", "104"} << -1 << 4ll << QStringList{"ack 104", "noack 105"}
            << TUpdateOutcome::BlockNotAcknowledged << 1 << 101 * P::BlockSize;
        QTest::newRow("wrong checksum") << QStringList{"--checksum-offset", "1"} << 0x37 << 2ll
                                        << QStringList{"ack 493", "sum 55", "wrong 0x38"}
                                        << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        QTest::newRow("no checksum") << QStringList{"--no-checksum"} << 0x37 << 4ll
                                     << QStringList{"ack 493", "sum 55", "missing"} << TUpdateOutcome::ChecksumMissing
                                     << 1 << P::ImageBytes;
        QTest::newRow("sum 0x4B answered by k is wrong")
            << QStringList{"--checksum-byte", "107"} << 0x4B << 2ll << QStringList{"ack 493", "sum 75", "wrong 0x6b"}
            << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        QTest::newRow("sum 0x4B answered by K") << QStringList{} << 0x4B << 2ll << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("sum 0 awaited as 0x00") << QStringList{} << 0 << 2ll << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("sum 0xFC") << QStringList{} << 0xFC << 2ll << complete << ok << 1 << P::ImageBytes;
        // The first byte after the image is the device's checksum: noise or a wrong byte
        // before the right one is a wrong checksum, not a search for the right one.
        QTest::newRow("noise before the right checksum")
            << QStringList{"--before-checksum", "#*"} << 0x37 << 2ll << QStringList{"ack 493", "sum 55", "wrong 0x23"}
            << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        QTest::newRow("a wrong byte before the right checksum")
            << QStringList{"--before-checksum", "8"} << 0x37 << 2ll << QStringList{"ack 493", "sum 55", "wrong 0x38"}
            << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        // Every acknowledgement leaves a "7" behind, the sum's byte: what comes after the
        // last acknowledgement, before the last block is sent, is no answer to it, and
        // spoils the checksum.
        QTest::newRow("sum's byte left before the last block")
            << QStringList{"--ack", "K7", "--no-checksum"} << 0x37 << 4ll << QStringList{"ack 493", "sum 55", "wrong 0x37"}
            << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        QTest::newRow("sum's byte left before the last block, then the sum")
            << QStringList{"--ack", "K7"} << 0x37 << 4ll << QStringList{"ack 493", "sum 55", "wrong 0x37"}
            << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        // A stray acknowledgement or "OK" right before a wrong checksum that reads as the
        // sum: the one byte the device may send is not the one it sent.
        QTest::newRow("K before a wrong checksum, sum 0x4B")
            << QStringList{"--before-checksum", "K", "--checksum-offset", "1"} << 0x4B << 2ll
            << QStringList{"ack 493", "sum 75", "wrong 0x4b"} << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        QTest::newRow("OK before a wrong checksum, sum 0x4F")
            << QStringList{"--before-checksum", "OK", "--checksum-offset", "1"} << 0x4F << 2ll
            << QStringList{"ack 493", "sum 79", "wrong 0x4f"} << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        QTest::newRow("K before the right checksum, sum 0x4B")
            << QStringList{"--before-checksum", "K"} << 0x4B << 2ll
            << QStringList{"ack 493", "sum 75", "wrong 0x4b"} << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
        // A device that goes away is not one that did not acknowledge.
        QTest::newRow("device goes away after block 100")
            << QStringList{"--vanish-after", "100"} << -1 << 1ll << QStringList{"ack 100", "noack 101"}
            << TUpdateOutcome::DeviceLost << 1 << 97 * P::BlockSize;
        QTest::newRow("handshake times out after 1000 tries")
            << QStringList{"--reply-at", "0"} << -1 << 1000ll << QStringList{"no contact"} << TUpdateOutcome::NoContact
            << P::HandshakeTries << -1;
    }
    // Whole updates at 9600 baud, 65 s each: the test command runs them beside the rest.
    void wholeUpdatesAtTheLinePace_data()
    {
        AddOutcomeColumns();
        const QStringList complete;
        const auto ok = TUpdateOutcome::ChecksumOk;
        // At the line's pace the second "OK" is still on its way when the first has ended
        // the handshake: the line's going quiet is awaited, and what came dropped.
        QTest::newRow("OKOK at the line's pace") << QStringList{"--reply", "OKOK", "--baud", "9600"} << -1 << 1ll
                                                 << complete << ok << 1 << P::ImageBytes;
        QTest::newRow("OKOK at the line's pace, wrong checksum, sum 0x4B")
            << QStringList{"--reply", "OKOK", "--baud", "9600", "--checksum-offset", "1"} << 0x4B << 1ll
            << QStringList{"ack 493", "sum 75", "wrong 0x4c"} << TUpdateOutcome::ChecksumWrong << 1 << P::ImageBytes;
    }
    // A good device at the line's pace must end as the row says whenever the computer
    // watched the line. It is flashed again (a few times at most) only after the verdict
    // that the computer did not watch the line, and only when the machine's own watch saw
    // two processors held up for as long in the same update; any other outcome fails.
    void wholeUpdatesAtTheLinePace()
    {
        constexpr int Attempts = 4;
        for (int attempt = 1; attempt <= Attempts; ++attempt) {
            MachineWatch watch;
            bool heldUp = false;
            outcomes(&watch, &heldUp);
            if (!heldUp)
                return;
            qInfo("attempt %d: the computer did not watch the line, and was held up for %.0f ms: flashing again",
                  attempt, watch.LongestMs());
        }
        QSKIP("the computer was held up in every attempt");
    }

    // `watch`: an unwatched line that the watch explains sets `*heldUp` instead of failing.
    void outcomes(const MachineWatch* watch = nullptr, bool* heldUp = nullptr)
    {
        QFETCH(QStringList, options);
        QFETCH(int, wantedSum);
        QFETCH(qint64, speedup);
        QFETCH(QStringList, tail);
        QFETCH(TUpdateOutcome, outcome);
        QFETCH(int, requests);
        QFETCH(int, imageBytes);

        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"), wantedSum);
        if (wantedSum >= 0)
            QCOMPARE(firmware.sum, wantedSum);
        // A device of random bytes is a process of this machine: held up (by the machine's
        // host, or its scheduler) for a tick, its line goes quiet as a wrong device's never
        // would. It notes its own gaps (--stream-gaps); a row whose line must never go quiet
        // is flashed again (a few times at most) only when its device was held up that
        // long; any other outcome fails. (Under Wine the device is the device service's,
        // which cannot write this test's files: no gaps are noted, no row is flashed again.)
        const bool stream = SimulatedDevice::SharesFiles && options.contains(QStringLiteral("--random"));
        const QString gaps = dir.filePath(QStringLiteral("stream-gaps.txt"));
        std::unique_ptr<SimulatedDevice> simulated;
        std::unique_ptr<Update> run;
        TUpdateOutcome ended = TUpdateOutcome::NoContact;
        constexpr int Attempts = 4;
        for (int attempt = 1;; ++attempt) {
            run.reset();
            simulated = std::make_unique<SimulatedDevice>(stream ? options + QStringList{"--stream-gaps", gaps} : options);
            run = std::make_unique<Update>(simulated->Path(), firmware, speedup);
            ended = run->engine.Run();
            const qint64 longestGapMs = stream ? LongestStreamGapMs(gaps) : 0;
            if (ended == outcome || longestGapMs < TExchangeRules::ContactQuietMs - 5)
                break;
            if (attempt == Attempts)
                QSKIP("the device was held up for a tick in every attempt");
            qInfo("attempt %d: the device was held up for %lld ms, its line quiet: flashing again", attempt,
                  static_cast<long long>(longestGapMs));
        }
        SimulatedDevice& device = *simulated;
        Update& update = *run;
        if (watch && ended != outcome && update.engine.UnwatchedNs() > 0 && watch->Explains(update.engine.UnwatchedNs())) {
            *heldUp = true;
            return;
        }
        QVERIFY2(ended == outcome, qPrintable(QStringLiteral("ended %1 after %2 blocks; unwatched for %3 ms at block %4")
                                                  .arg(OutcomeName(ended))
                                                  .arg(update.engine.BlocksAcknowledged())
                                                  .arg(update.engine.UnwatchedNs() / 1e6)
                                                  .arg(update.engine.UnwatchedBlock())));
        QCOMPARE(update.engine.Outcome(), outcome);

        const QStringList& events = update.observer.events;
        if (tail.isEmpty())
            QCOMPARE(events, CompleteEvents(firmware.sum));
        else
            QCOMPARE(events.mid(events.size() - tail.size()), tail);
        // Every block sent but the last one of the update was acknowledged.
        if (imageBytes >= 0)
            QCOMPARE(update.engine.BlocksAcknowledged(), imageBytes / P::BlockSize - 1);
        QVERIFY(!update.engine.InEarlierUpdate());
        update.WaitUntilSent();
        CompareReceivedUpdate(device, firmware, requests, imageBytes);
    }

    // A device left in the middle of an update takes the requests for image bytes and
    // acknowledges every 128th: its first acknowledgement ends the handshake, however far
    // into a block the device was (at most 64 requests, 7 s at the real tick).
    void earlierUpdateRecognised_data()
    {
        QTest::addColumn<QString>("bytesTaken"); // of the earlier update's image
        QTest::addColumn<int>("requests");
        QTest::newRow("24 bytes before a block's end") << "1000" << 12;
        QTest::newRow("2 bytes before a block's end") << "126" << 1;
        QTest::newRow("one byte before a block's end") << "127" << 1;
        QTest::newRow("at a block's end") << "128" << 64;
    }
    void earlierUpdateRecognised()
    {
        QFETCH(QString, bytesTaken);
        QFETCH(int, requests);
        SimulatedDevice device({"--in-update", bytesTaken});
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        Update update(device.Path(), firmware, 4);
        QCOMPARE(update.engine.Run(), TUpdateOutcome::NoContact);
        QVERIFY(update.engine.InEarlierUpdate());
        QCOMPARE(update.observer.events, QStringList{"no contact"});
        update.WaitUntilSent();
        CompareReceivedUpdate(device, firmware, requests, -1);

        // A device that answers as it should is not taken for one in an earlier update.
        SimulatedDevice fresh({});
        Update next(fresh.Path(), firmware, 4);
        QCOMPARE(next.engine.Run(), TUpdateOutcome::ChecksumOk);
        QVERIFY(!next.engine.InEarlierUpdate());
    }

    // A wrong device, a wrong baud rate, a bad cable: nothing but random bytes. Tolerant
    // matching finds "OK" and every "K" in such noise; the checksum is the first byte after
    // the image, and a random byte is the sum only once in 256 updates. Of two seeded runs
    // at most one may end well (both would by chance once in 65,536).
    void randomBytesAreNoDevice()
    {
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"), 0x37);
        int good = 0;
        QStringList verdicts;
        for (const char* seed : {"7", "8"}) {
            SimulatedDevice device({"--reply-at", "0", "--random", "20000", "--seed", seed});
            Update update(device.Path(), firmware, 1);
            const TUpdateOutcome outcome = update.engine.Run();
            verdicts << QStringLiteral("%1: %2 %3").arg(seed, OutcomeName(outcome), update.observer.events.value(update.observer.events.size() - 1));
            if (outcome == TUpdateOutcome::ChecksumOk)
                ++good;
        }
        qInfo("%s", qPrintable(verdicts.join(", ")));
        QVERIFY2(good <= 1, qPrintable(verdicts.join(", ")));
    }

    // Unplugged right after an acknowledgement, and another device appears at the same
    // path before the next block: the update fails there, without reopening the port, and
    // nothing reaches the newcomer, which has had no handshake. The next update opens it.
    void unpluggedAfterAnAcknowledgement()
    {
        const QString link = dir.filePath("ttyBelvoran");
        auto device = std::make_unique<SimulatedDevice>(QStringList{"--vanish-after-ack", "100"}, link);
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        Update update(link, firmware, 1);
        std::unique_ptr<SimulatedDevice> newcomer;
        update.observer.onAcknowledged = [&](int nextBlock) {
            if (nextBlock != 101)
                return;
            QTRY_VERIFY(!device->Running());
            newcomer = std::make_unique<SimulatedDevice>(QStringList{}, link);
        };
        // An outcome of its own; an observer that does not tell it apart hears "noack".
        QCOMPARE(update.engine.Run(), TUpdateOutcome::DeviceLost);
        QCOMPARE(update.observer.events.mid(update.observer.events.size() - 2), (QStringList{"ack 101", "noack 102"}));
        QCOMPARE(update.engine.BlocksSent(), 98);
        QVERIFY(newcomer);
        QCOMPARE(newcomer->ReceivedSoFar(), QByteArray());

        Update next(link, firmware, 1);
        QCOMPARE(next.engine.Run(), TUpdateOutcome::ChecksumOk);
        QVERIFY2(AfterHandshake(newcomer->Received()).startsWith(BelvoranProtocol::StartCommand),
                 Outline(newcomer->Received()).constData());
        QVERIFY(LeadingRequests(newcomer->Received()) >= 1);
    }

    // The device answers its first request at once, but this program takes the "O" just
    // before the try's time is over and the "K" only after it (busy drawing the window,
    // say): the answer is the device's all the same, and it would not answer again.
    void answerTakenAfterItsTry_data()
    {
        QTest::addColumn<int>("readsLater");
        QTest::newRow("the K left for the next try") << 0;
        QTest::newRow("the K taken when the try was over") << 1;
    }
    void answerTakenAfterItsTry()
    {
        QFETCH(int, readsLater);
        SimulatedDevice device({});
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        Update update(device.Path(), firmware, 1);
        auto clock = std::make_shared<LateLookClock>(update.port, readsLater);
        update.port.SetTickClock(clock);
        update.engine.SetHandshakeLimitMs(20 * P::TickMs);
        QCOMPARE(update.engine.Run(), TUpdateOutcome::ChecksumOk);
        QCOMPARE(update.observer.events, CompleteEvents(firmware.sum));
        // The try's end is judged by when the bytes arrived (exchange rules R1, R3), so the
        // port reads its clock between the reply's bytes only now and then.
        if (!clock->Jumped())
            QSKIP("the clock was not read between the reply's bytes: no late look to show");
        update.WaitUntilSent();
        CompareReceivedUpdate(device, firmware, 1, P::ImageBytes);
    }

    // --connect-timeout: the handshake gives up when the port's clock has passed the
    // limit, with tries left. Each try waits at least one whole tick, so a limit of 100
    // ticks allows no more than 101 tries.
    void handshakeGivesUpAtItsTimeLimit()
    {
        SimulatedDevice device({"--reply-at", "0"});
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        Update update(device.Path(), firmware, 50);
        update.engine.SetHandshakeLimitMs(100 * P::TickMs);
        const qint64 startMs = update.port.ClockMs();
        QCOMPARE(update.engine.Run(), TUpdateOutcome::NoContact);
        // It gave up once the time was up by the port's clock, never sooner, and long
        // before its count of tries: no more tries than a tick each fits in that time. (How
        // many it made depends on the machine's turns: a busy one makes fewer.)
        QVERIFY(update.port.ClockMs() - startMs >= 100 * P::TickMs);
        QCOMPARE(update.observer.events, QStringList{"no contact"});
        QTRY_VERIFY(device.Received().size() >= 2);
        update.WaitUntilSent();
        const QByteArray received = device.Received();
        QVERIFY2(received.size() >= 2 && received.size() <= 2 * 101, received.left(40).constData());
        QCOMPARE(received, QByteArray("US").repeated(received.size() / 2));
    }

    void cancelStopsSendingAtOnce()
    {
        SimulatedDevice device({});
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        Update update(device.Path(), firmware, 1);
        update.observer.onAcknowledged = [&](int nextBlock) {
            if (nextBlock == 100)
                update.engine.Cancel();
        };
        QCOMPARE(update.engine.Run(), TUpdateOutcome::Cancelled);
        QCOMPARE(update.observer.events.last(), "cancelled");
        // An acknowledgement is reported once the block it let go is on the line: blocks
        // 4..100 went out, and nothing after the cancel.
        update.WaitUntilSent();
        CompareReceivedUpdate(device, firmware, 1, (100 - P::FirstBlock + 1) * P::BlockSize);
    }
};

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
