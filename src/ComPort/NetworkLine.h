#pragma once

// A serial line on another machine, reached through a network serial server such as
// ser2net: "rfc2217://HOST:PORT" (Telnet with RFC 2217: the line's settings are sent from
// here) or "socket://HOST:PORT" (raw TCP: the line is set on the server). Every failure
// names the URL.

#include "ComPort/LineAddress.h"
#include "ComPort/SerialLine.h"

#include <QByteArray>
#include <QTcpSocket>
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
    void TakeData(const char* data, qint64 size);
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
    QByteArray Incoming; // data bytes from the device, from InPos on
    qsizetype InPos = 0;
    QByteArray Greeting; // the first data of an opening: a held server says why it closes
    QString FLossText;
    QEventLoop* OpeningLoop = nullptr;
    bool FOpening = false;
    bool FOpen = false;
    bool FGone = false;
    bool FCancelled = false;
    bool FClosing = false;
};
