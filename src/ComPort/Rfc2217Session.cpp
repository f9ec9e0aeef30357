/*
 * Negotiates COM-PORT-OPTION over libtelnet, checks the server's replies and tracks which outgoing
 * bytes are device data. Received bytes go through telnet_recv, which calls back into Handle; from
 * there data goes to the Data callback, negotiation to Say and option replies to TakeAnswer. The
 * settings go out once, when Start has run and the server has agreed, in whichever order these
 * come. Output returns from libtelnet as send events, so CountOut sees the bytes before ToServer
 * gets them. The first failure is kept and from then on blocks both data delivery and Settled.
 */
#include "ComPort/Rfc2217Session.h"

#include <libtelnet.h>

namespace {

constexpr unsigned char ComPortOption = 44;
constexpr int ServerAnswerOffset = 100; // the server answers request code C with C + 100

enum TRequest : unsigned char {
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
};

// SET-CONTROL values: outbound flow control, DTR, RTS.
enum TControl : unsigned char {
    NoFlowControl = 1,
    XonXoffFlowControl = 2,
    HardwareFlowControl = 3,
    DtrOn = 8,
    DtrOff = 9,
    RtsOn = 11,
    RtsOff = 12,
};

// The answers a client must wait for; DTR and RTS are checked when they come. The
// control answer for flow control is keyed as SetControl.
constexpr int FlowKey = SetControl;

// What we do ourselves (WILL) and want the server to do (DO): binary transmission both
// ways, no go-ahead; COM-PORT-OPTION is ours to do only.
bool WeWill(unsigned char option)
{
    return option == TELNET_TELOPT_BINARY || option == TELNET_TELOPT_SGA || option == ComPortOption;
}
// COM-PORT-OPTION is absent here, so a server that offers WILL 44 is told DONT 44.
bool ServerMay(unsigned char option) { return option == TELNET_TELOPT_BINARY || option == TELNET_TELOPT_SGA; }

QString RequestName(int code)
{
    switch (code) {
    case SetBaudRate:
        return QStringLiteral("SET-BAUDRATE");
    case SetDataSize:
        return QStringLiteral("SET-DATASIZE");
    case SetParity:
        return QStringLiteral("SET-PARITY");
    case SetStopSize:
        return QStringLiteral("SET-STOPSIZE");
    case SetControl:
        return QStringLiteral("SET-CONTROL (flow control)");
    }
    return QStringLiteral("COM-PORT-OPTION %1").arg(code);
}

// The codes must match the indexes of ParityName's table, because TakeAnswer names both the reply
// and the wanted value through it: Even gives 3, and names[3] is "even".
unsigned char ParityCode(TLineSettings::TParity parity)
{
    switch (parity) {
    case TLineSettings::TParity::None:
        return 1;
    case TLineSettings::TParity::Odd:
        return 2;
    case TLineSettings::TParity::Even:
        return 3;
    case TLineSettings::TParity::Mark:
        return 4;
    case TLineSettings::TParity::Space:
        return 5;
    }
    return 1;
}

QString ParityName(int code)
{
    static const char* const names[] = {"the server's choice", "none", "odd", "even", "mark", "space"};
    // The code can come straight from the server, so the range is checked before indexing; a reply
    // without its value byte arrives as -1 and reads "code -1".
    return code >= 0 && code <= 5 ? QString::fromLatin1(names[code]) : QStringLiteral("code %1").arg(code);
}

QString ControlName(int code)
{
    switch (code) {
    case NoFlowControl:
        return QStringLiteral("no flow control");
    case XonXoffFlowControl:
        return QStringLiteral("XON/XOFF flow control");
    case HardwareFlowControl:
        return QStringLiteral("hardware flow control");
    case DtrOn:
        return QStringLiteral("DTR on");
    case DtrOff:
        return QStringLiteral("DTR off");
    case RtsOn:
        return QStringLiteral("RTS on");
    case RtsOff:
        return QStringLiteral("RTS off");
    }
    return QStringLiteral("control code %1").arg(code);
}

} // namespace

TRfc2217Session::TRfc2217Session(std::function<void(const char*, qint64)> toServer,
                                 std::function<void(const char*, qint64)> data)
    : ToServer(std::move(toServer)), Data(std::move(data))
{
    // The negotiation is answered here (libtelnet's proxy mode hands every WILL, WONT, DO
    // and DONT over): a refusal of COM-PORT-OPTION must be seen, whatever state the
    // option is in when it comes.
    Telnet = telnet_init(nullptr, &TRfc2217Session::OnEvent, TELNET_FLAG_PROXY, this);
    // telnet_init gives null when it cannot allocate. After this throw the destructor does not
    // run, so telnet_free never sees the null handle.
    if (!Telnet)
        throw std::bad_alloc();
}

TRfc2217Session::~TRfc2217Session() { telnet_free(Telnet); }

void TRfc2217Session::Start(const TLineSettings& settings)
{
    Settings = settings;
    FStarted = true;
    Answered = {{SetBaudRate, false}, {SetDataSize, false}, {SetParity, false}, {SetStopSize, false}, {FlowKey, false}};
    Say(TELNET_WILL, TELNET_TELOPT_BINARY);
    Say(TELNET_DO, TELNET_TELOPT_BINARY);
    Say(TELNET_WILL, TELNET_TELOPT_SGA);
    Say(TELNET_DO, TELNET_TELOPT_SGA);
    Say(TELNET_WILL, ComPortOption);
    // Handle has then already replied WILL, and Say has dropped the one above as a repeat. No
    // further DO need come, so the settings must go out from here.
    if (FAgreed) // the server asked for the option before we offered it
        SendSettings();
}

void TRfc2217Session::Receive(const char* bytes, qint64 size) { telnet_recv(Telnet, bytes, static_cast<size_t>(size)); }

void TRfc2217Session::SendData(const char* data, qint64 size)
{
    // telnet_send raises its send events before it returns, so the flag is up while CountOut sees
    // these bytes. Negotiation and settings go out with it down and count as Telnet's own.
    FSendingData = true;
    telnet_send(Telnet, data, static_cast<size_t>(size));
    FSendingData = false;
}

// Splits the output into runs. Data bytes 61 FF 62 (hex) travel as 61 FF FF 62 and give runs
// ending at stream/data counts 1/1, 2/1 and 4/3; the middle one, the first half of the escape,
// holds no data.
void TRfc2217Session::CountOut(const char* bytes, qint64 size)
{
    const auto add = [this](bool data) {
        ++StreamOut;
        if (data)
            ++DataOut;
        // Extending the last run keeps one entry per change of kind instead of one per byte. The
        // queue may be empty here because DataNotSent drops runs that have left.
        if (!OutRuns.empty() && OutRuns.back().Data == data) {
            OutRuns.back().StreamEnd = StreamOut;
            OutRuns.back().DataEnd = DataOut;
        } else {
            OutRuns.push_back({StreamOut, DataOut, data});
        }
    };
    for (qint64 i = 0; i < size; ++i) {
        if (!FSendingData) {
            add(false);
        } else if (FHalfEscape) {
            FHalfEscape = false;
            add(true); // the second IAC of an escaped 0xFF: the data byte is out with it
        } else if (static_cast<unsigned char>(bytes[i]) == TELNET_IAC) {
            // Kept in the object, not in a local, so that an escaped pair split over two send
            // events is still recognised.
            FHalfEscape = true;
            add(false);
        } else {
            add(true);
        }
    }
}

// Runs that have left are dropped for good, so a later call with a larger unsentBytes cannot bring
// them back. The count is clamped to 0..StreamOut, which keeps the number of bytes that left from
// going negative.
qint64 TRfc2217Session::DataNotSent(qint64 unsentBytes)
{
    const qint64 left = StreamOut - qBound<qint64>(0, unsentBytes, StreamOut); // bytes that have left
    while (!OutRuns.empty() && OutRuns.front().StreamEnd <= left) {
        StreamLeft = OutRuns.front().StreamEnd;
        DataLeft = OutRuns.front().DataEnd;
        OutRuns.pop_front();
    }
    // Works on a copy: the front run may be only partly out, while DataLeft and StreamLeft must
    // stay on a run boundary for the next call.
    qint64 dataLeft = DataLeft;
    if (!OutRuns.empty() && OutRuns.front().Data && left > StreamLeft)
        dataLeft += left - StreamLeft;
    // For the stream 61 FF FF 62 with 2 bytes unsent, left is 2 and dataLeft 1, so 2 data bytes
    // remain. With 1 unsent, the open run adds one, dataLeft is 2 and 1 remains.
    return DataOut - dataLeft;
}

bool TRfc2217Session::Settled() const
{
    // Before Start the Answered map is empty and the loop below would find nothing open, so the
    // sent flag has to be tested first.
    if (!FSettingsSent || !FProblem.isEmpty())
        return false;
    for (const auto& [code, answered] : Answered)
        if (!answered)
            return false;
    return true;
}

QString TRfc2217Session::Unanswered() const
{
    if (!FAgreed)
        return QStringLiteral("the offer of RFC 2217 (COM-PORT-OPTION)");
    // The map is ordered by request code, so the lowest open one is named: with baud rate and
    // parity answered, that is SET-DATASIZE.
    for (const auto& [code, answered] : Answered)
        if (!answered)
            return RequestName(code);
    return {};
}

void TRfc2217Session::OnEvent(telnet_t*, telnet_event_t* event, void* self)
{
    static_cast<TRfc2217Session*>(self)->Handle(*event);
}

void TRfc2217Session::Handle(const telnet_event_t& event)
{
    // Send events are our own output, and plain data also comes from a raw TCP server, so neither
    // proves that the peer speaks Telnet.
    if (event.type != TELNET_EV_DATA && event.type != TELNET_EV_SEND)
        FSpokeTelnet = true;
    switch (event.type) {
    case TELNET_EV_DATA:
        // Tested at each event, because a failure can occur partway through one Receive call while
        // libtelnet goes on parsing the rest of that buffer.
        if (FProblem.isEmpty())
            Data(event.data.buffer, static_cast<qint64>(event.data.size));
        break;
    case TELNET_EV_SEND:
        CountOut(event.data.buffer, static_cast<qint64>(event.data.size));
        ToServer(event.data.buffer, static_cast<qint64>(event.data.size));
        break;
    case TELNET_EV_DO:
        // If this DO answers our own offer, Say finds the WILL already sent and stays silent.
        Say(WeWill(event.neg.telopt) ? TELNET_WILL : TELNET_WONT, event.neg.telopt);
        if (event.neg.telopt == ComPortOption && !FAgreed) {
            FAgreed = true;
            // Before Start there are no settings to send; FAgreed remembers the agreement until
            // then.
            if (FStarted)
                SendSettings();
        }
        break;
    case TELNET_EV_DONT:
        Say(TELNET_WONT, event.neg.telopt);
        if (event.neg.telopt == ComPortOption)
            Fail(QStringLiteral("the server refuses RFC 2217 (COM-PORT-OPTION); for a raw TCP port give socket://"));
        break;
    case TELNET_EV_WILL:
        Say(ServerMay(event.neg.telopt) ? TELNET_DO : TELNET_DONT, event.neg.telopt);
        break;
    case TELNET_EV_WONT:
        Say(TELNET_DONT, event.neg.telopt);
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (event.sub.telopt == ComPortOption)
            TakeAnswer(reinterpret_cast<const unsigned char*>(event.sub.buffer), static_cast<qint64>(event.sub.size));
        break;
    case TELNET_EV_ERROR:
    case TELNET_EV_WARNING:
        // A warning too: after an overflowing subnegotiation the Telnet layer would take
        // the rest of it for data.
        Fail(QStringLiteral("Telnet protocol error from the server (%1)").arg(QString::fromLocal8Bit(event.error.msg)));
        break;
    default: // other commands, options and warnings carry nothing for the device
        break;
    }
}

void TRfc2217Session::Say(unsigned char command, unsigned char option)
{
    // Each thing is said once: a reply is never answered again, so no negotiation loops.
    const int key = command << 8 | option;
    // WILL 44 has the key 251 * 256 + 44 = 64300. WONT 44 has another key, so it can still follow,
    // but a second WILL after it would be dropped.
    if (Said.count(key))
        return;
    // Recorded before sending, since telnet_negotiate runs the ToServer callback, and a nested
    // call for the same pair must find it here.
    Said.insert(key);
    telnet_negotiate(Telnet, command, option);
}

void TRfc2217Session::SendSettings()
{
    if (FSettingsSent)
        return;
    // Set before the first send, because TakeAnswer discards replies until it is true.
    FSettingsSent = true;
    const auto send = [this](std::initializer_list<unsigned char> bytes) {
        const QByteArray buffer(reinterpret_cast<const char*>(bytes.begin()), static_cast<qsizetype>(bytes.size()));
        // libtelnet adds the framing and doubles a 0xFF in the payload, so the buffer holds plain
        // values.
        telnet_subnegotiation(Telnet, ComPortOption, buffer.constData(), static_cast<size_t>(buffer.size()));
    };
    const auto baud = static_cast<quint32>(Settings.Baud);
    // The rate goes out as four bytes, highest first: 115200 is 0x0001C200 and travels as 00 01 C2
    // 00.
    send({SetBaudRate, static_cast<unsigned char>(baud >> 24), static_cast<unsigned char>(baud >> 16),
          static_cast<unsigned char>(baud >> 8), static_cast<unsigned char>(baud)});
    send({SetDataSize, static_cast<unsigned char>(Settings.DataBits)});
    send({SetParity, ParityCode(Settings.Parity)});
    // A stop bit count other than 2 is sent as 1. TakeAnswer derives its wanted value by the same
    // rule, and the two must stay alike.
    send({SetStopSize, static_cast<unsigned char>(Settings.StopBits == 2 ? 2 : 1)});
    send({SetControl, Settings.FlowControl ? HardwareFlowControl : NoFlowControl});
    send({SetControl, Settings.DTR ? DtrOn : DtrOff});
    send({SetControl, Settings.RTS ? RtsOn : RtsOff});
}

void TRfc2217Session::TakeAnswer(const unsigned char* answer, qint64 size)
{
    if (size < 1 || !FSettingsSent)
        return; // notifications (line and modem state) and answers to nothing of ours
    // A first byte of 101 gives 1, SetBaudRate. A code without a case below, such as 106, is
    // ignored.
    const int code = answer[0] - ServerAnswerOffset;
    const auto value = [&](int bytes) -> qint64 {
        // A reply too short for its value yields -1 instead of a read past its end. That matches
        // no parity or stop code and is reported as a mismatch; for SET-CONTROL it matches no
        // branch, and flow control stays unanswered.
        if (size < 1 + bytes)
            return -1;
        qint64 v = 0;
        for (int i = 1; i <= bytes; ++i)
            v = (v << 8) | answer[i];
        return v;
    };
    switch (code) {
    case SetBaudRate: {
        const qint64 baud = value(4);
        // Answered means that a reply came, not that it agreed; a wrong value is recorded by Fail,
        // which keeps Settled false.
        Answered[SetBaudRate] = true;
        if (baud != Settings.Baud)
            Fail(QStringLiteral("the server set the baud rate to %1, not %2").arg(baud).arg(Settings.Baud));
        break;
    }
    case SetDataSize: {
        const qint64 bits = value(1);
        Answered[SetDataSize] = true;
        if (bits != Settings.DataBits)
            Fail(QStringLiteral("the server set %1 data bits, not %2").arg(bits).arg(Settings.DataBits));
        break;
    }
    case SetParity: {
        const qint64 parity = value(1);
        Answered[SetParity] = true;
        if (parity != ParityCode(Settings.Parity))
            Fail(QStringLiteral("the server set the parity to %1, not %2")
                     .arg(ParityName(static_cast<int>(parity)), ParityName(ParityCode(Settings.Parity))));
        break;
    }
    case SetStopSize: {
        const qint64 stop = value(1);
        const int wanted = Settings.StopBits == 2 ? 2 : 1;
        Answered[SetStopSize] = true;
        if (stop != wanted)
            Fail(QStringLiteral("the server set the stop bits to code %1, not %2").arg(stop).arg(wanted));
        break;
    }
    case SetControl: {
        const qint64 control = value(1);
        // DTR and RTS replies carry the same request code, so only values 1 to 3 may mark flow
        // control as answered. XON/XOFF, 2, always fails, since only hardware or no flow control
        // is requested.
        if (control >= NoFlowControl && control <= HardwareFlowControl) {
            const int wanted = Settings.FlowControl ? HardwareFlowControl : NoFlowControl;
            Answered[FlowKey] = true;
            if (control != wanted)
                Fail(QStringLiteral("the server set %1, not %2")
                         .arg(ControlName(static_cast<int>(control)), ControlName(wanted)));
        } else if ((control == DtrOn || control == DtrOff) && control != (Settings.DTR ? DtrOn : DtrOff)) {
            // Reached only on a mismatch: with DTR wanted on, a reply of 8 passes without effect
            // and 9 ends here.
            Fail(QStringLiteral("the server set %1, not %2")
                     .arg(ControlName(static_cast<int>(control)), ControlName(Settings.DTR ? DtrOn : DtrOff)));
        } else if ((control == RtsOn || control == RtsOff) && control != (Settings.RTS ? RtsOn : RtsOff)) {
            Fail(QStringLiteral("the server set %1, not %2")
                     .arg(ControlName(static_cast<int>(control)), ControlName(Settings.RTS ? RtsOn : RtsOff)));
        }
        break;
    }
    default:
        break;
    }
}

void TRfc2217Session::Fail(const QString& problem)
{
    // Later failures leave the text alone, so Problem() keeps naming the first cause. Nothing is
    // closed or sent from here.
    if (FProblem.isEmpty())
        FProblem = problem;
}
