#pragma once

// The Telnet side of an RFC 2217 connection, on libtelnet: data both ways with Telnet's
// escaping (a 0xFF data byte travels as IAC IAC), Telnet's commands and subnegotiations
// taken out of the received stream, and the COM-PORT-OPTION (44) exchange that sets the
// server's serial line and reads back what the server made of each setting.

#include "ComPort/LineSettings.h"

#include <QByteArray>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <set>

struct telnet_t;
union telnet_event_t;

class TRfc2217Session {
public:
    // toServer: bytes to put on the connection; data: data bytes that came from the device.
    TRfc2217Session(std::function<void(const char*, qint64)> toServer, std::function<void(const char*, qint64)> data);
    ~TRfc2217Session();
    TRfc2217Session(const TRfc2217Session&) = delete;
    TRfc2217Session& operator=(const TRfc2217Session&) = delete;

    // Offers COM-PORT-OPTION (and binary transmission both ways); the line's settings go
    // once the server has agreed.
    void Start(const TLineSettings& settings);
    // Bytes received from the server.
    void Receive(const char* bytes, qint64 size);
    // Data bytes for the device, escaped.
    void SendData(const char* data, qint64 size);

    // Of the bytes put on the connection, the last `unsentBytes` have not left yet (what
    // the socket and the system still hold): how many of the device's data bytes are among
    // them. Telnet's own bytes (negotiation, settings, replies) and the escaping of 0xFF
    // are not the device's: a data byte 0xFF counts as sent once both of its bytes have.
    qint64 DataNotSent(qint64 unsentBytes);

    // The server said DO COM-PORT-OPTION and answered every setting that must be
    // answered. (A server behind a pseudo-terminal does not answer DTR and RTS: those
    // answers are checked when they come, and not waited for.)
    bool Settled() const;
    // Empty, or why the server's line is not the one asked for: a refusal of the option,
    // a setting answered with another value, a Telnet protocol error or any trouble the
    // Telnet layer reports (a subnegotiation longer than its buffer). From then on no
    // received byte is taken as the device's: what follows a broken command is not data.
    const QString& Problem() const { return FProblem; }
    // Whether the server has said anything in Telnet (a command, a negotiation): a raw
    // TCP server says nothing of the kind.
    bool SpokeTelnet() const { return FSpokeTelnet; }
    // The first setting still without its answer ("SET-BAUDRATE"), for a time-out message.
    QString Unanswered() const;

private:
    static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
    void Handle(const telnet_event_t& event);
    void Say(unsigned char command, unsigned char option);
    void SendSettings();
    void TakeAnswer(const unsigned char* answer, qint64 size);
    void Fail(const QString& problem);
    // Notes what goes on the connection: which of its bytes are the device's data.
    void CountOut(const char* bytes, qint64 size);

    std::function<void(const char*, qint64)> ToServer;
    std::function<void(const char*, qint64)> Data;
    telnet_t* Telnet = nullptr;
    TLineSettings Settings;
    bool FStarted = false;
    bool FAgreed = false;
    bool FSettingsSent = false;
    std::set<int> Said; // negotiation commands sent: command << 8 | option
    std::map<int, bool> Answered; // by request code: the answer that must come, and whether it did
    QString FProblem;
    bool FSpokeTelnet = false;

    // The bytes put on the connection, in runs of data (each byte one data byte) and of
    // Telnet's own (no data byte); the runs that have left are dropped.
    struct TOutRun {
        qint64 StreamEnd; // bytes on the connection up to the run's end
        qint64 DataEnd;   // data bytes up to the run's end
        bool Data;
    };
    std::deque<TOutRun> OutRuns;
    qint64 StreamOut = 0, DataOut = 0;   // put on the connection so far
    qint64 StreamLeft = 0, DataLeft = 0; // of those, up to the first run still held
    bool FSendingData = false;
    bool FHalfEscape = false; // the first byte of an escaped 0xFF went, its second not yet
};
