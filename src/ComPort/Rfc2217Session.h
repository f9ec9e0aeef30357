#pragma once

// The Telnet side of an RFC 2217 connection, on libtelnet: data both ways with Telnet's
// escaping (a 0xFF data byte travels as IAC IAC), Telnet's commands and subnegotiations
// taken out of the received stream, and the COM-PORT-OPTION (44) exchange that sets the
// server's serial line and reads back what the server made of each setting.

#include "ComPort/LineSettings.h"

#include <QByteArray>
#include <QString>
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

    // The server said DO COM-PORT-OPTION and answered every setting that must be
    // answered. (A server behind a pseudo-terminal does not answer DTR and RTS: those
    // answers are checked when they come, and not waited for.)
    bool Settled() const;
    // Empty, or why the server's line is not the one asked for: a refusal of the option,
    // a setting answered with another value, a Telnet protocol error.
    const QString& Problem() const { return FProblem; }
    // The first setting still without its answer ("SET-BAUDRATE"), for a time-out message.
    QString Unanswered() const;

private:
    static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
    void Handle(const telnet_event_t& event);
    void Say(unsigned char command, unsigned char option);
    void SendSettings();
    void TakeAnswer(const unsigned char* answer, qint64 size);
    void Fail(const QString& problem);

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
};
