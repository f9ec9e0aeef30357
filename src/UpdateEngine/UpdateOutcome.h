#pragma once

// How an update ended.
enum class TUpdateOutcome {
    ChecksumOk,           // the device's checksum equals the sum: the image is in
    NoContact,            // no answer to the handshake; nothing but "US" was sent
    BlockNotAcknowledged, // a block went unacknowledged (or the device went away)
    ChecksumWrong,        // the device sent another byte than the sum
    ChecksumMissing,      // the device sent no checksum in time
    DeviceLost,           // the device went away (unplugged, line hung up) before the end
    Cancelled,            // stopped from outside; nothing more was sent
};

// A short English name, for scripts and reports: "checksum-ok", "no-contact", …
const char* OutcomeName(TUpdateOutcome outcome);
