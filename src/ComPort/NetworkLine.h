#pragma once

// A serial line on another machine, reached through a network serial server such as
// ser2net: "rfc2217://HOST:PORT" (Telnet with RFC 2217: the line's settings are sent from
// here) or "socket://HOST:PORT" (raw TCP: the line is set on the server). Every failure
// names the URL.
//
// The connection is made, and the line set up, on the program's thread through Qt; once
// the line is open a reader of its own (SocketReader.h) alone reads the socket and stamps
// what comes, and the program's thread takes Telnet's commands out of it, each data byte
// keeping the stamp of the bytes that carried it. What goes to the server is written
// through Qt, as before.

#include "ComPort/LineAddress.h"
#include "ComPort/SerialLine.h"
#include "ComPort/SocketReader.h"
#include "ComPort/StampedInput.h"
#include "ComPort/TickClock.h"

#include <QByteArray>
#include <QTcpSocket>
#include <atomic>
#include <deque>
#include <memory>

class QEventLoop;
class TRfc2217Session;

class TNetworkLine : public TSerialLine {
    Q_OBJECT
public:
    // How long the server has to take the connection, and then to answer the line's
    // settings.
    static constexpr int ConnectTimeoutMs = 5000;
    static constexpr int SettingsTimeoutMs = 5000;
    // A server that another client holds takes the connection, says so in a line of
    // text ("Port already in use") and closes it. That text fails the opening as soon as
    // it comes; a connection on which neither it nor the close has come within this
    // time counts as open.
    static constexpr int HeldServerGraceMs = 300;
    static constexpr int ReceiveBufferSize = 8192;

    explicit TNetworkLine(TLineAddress address, QObject* parent = nullptr);
    ~TNetworkLine() override;

    // The clock of the opening's waits (the port's: a test may run it fast, so that a
    // server that never answers is given up on in a fraction of the 5 s).
    void SetClock(std::shared_ptr<const TTickClock> clock) { Clock = std::move(clock); }

    void Open(const TLineSettings& settings) override;
    void Close() override;
    bool IsOpen() const override { return FOpen; }
    TLineKind Kind() const override { return TLineKind::Network; }
    void Write(const char* data, qint64 size) override;
    qint64 BytesToWrite() const override { return Socket.bytesToWrite(); }
    qint64 BytesNotSent() override;
    bool GetChar(char* c) override;
    QByteArray ReadAll() override;
    qint64 BytesAvailable() override;
    bool GetStamped(TStampedByte* byte) override;
    qint64 LookedNs() override;
    void LookNow() override;
    void LookAt(qint64 ns) override { Reader.LookAt(ns); }
    bool Watched() const override { return FReading; }
    void DropInput() override;
    void WaitForReadyRead(int ms) override;
    void CancelOpening() override;
    QString LossText() const override { return FLossText; }

private:
    enum class TStage { Connecting, Settling, Open };
    [[noreturn]] void FailOpening(QString problem); // a copy: the text may belong to what closing frees
    // Runs the event loop until `done` says so, the connection fails, ms pass or the
    // opening is cancelled; true when done.
    bool AwaitOpening(int ms, const std::function<bool()>& done);
    void OnReadyRead();
    // While the line is being opened Qt reads the socket; then the reader does.
    void ReadFromQt();
    void StartReader();
    void StopQtReading();
    // Takes what the reader read, Telnet's commands out: what is left is the device's.
    void Decode();
    void DecodeRun(const char* bytes, qint64 size, const TStampedByte& stamp);
    // Decode, and the end of the line when the stream broke.
    void Refill();
    void TakeData(const char* data, qint64 size);
    // On the reader's thread, after it read or ended.
    void PostFromReader();
    void OnGone();
    QString ClosedText() const;
    // The opening's first data is a held server's refusal.
    bool HeldServerSaid() const;
    // The opening's first data of a raw connection is Telnet's negotiation.
    bool TelnetSaid() const;
    // "IAC DO 44" for the Telnet command at the start of bytes.
    static QString TelnetCommandText(const QByteArray& bytes);
    // The host as a URL gives it ("[::1]").
    QString HostForUrl() const;

    TLineAddress Address;
    QTcpSocket Socket;
    std::unique_ptr<TRfc2217Session> Telnet;
    std::deque<TStampedByte> Incoming; // data bytes from the device
    std::atomic<qint64> IncomingCount{0}; // their number, for the reader's room
    TStampedByte RunStamp;                // when the bytes being decoded arrived
    TStampedInput Raw;                    // what the reader read, Telnet's commands in it
    TSocketReader Reader;
    std::atomic<bool> ReadyPosted{false};
    QString ReaderLoss; // why the reader's connection ended
    quint64 ReaderRun = 0; // which opening's reader reads (the reader reads it, too)
    bool FReading = false; // the reader reads the socket
    QByteArray Greeting; // the first data of an opening: a held server says why it closes
    QString FLossText;
    QEventLoop* OpeningLoop = nullptr;
    std::shared_ptr<const TTickClock> Clock = std::make_shared<TSteadyTickClock>();
    bool FOpening = false;
    bool FOpen = false;
    bool FGone = false;
    bool FCancelled = false;
    bool FClosing = false;
};
