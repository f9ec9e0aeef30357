#pragma once

// The numbers of the exchange with the Belvoran device, in one place: the tool, the
// simulated device and the tests all take them from here. Plain C++, no Qt, so that the
// simulated device can use it as it is.

namespace BelvoranProtocol {

// Handshake: the tool sends "US" and waits one tick for "OK", at most 1000 times.
constexpr const char* HandshakeRequest = "US";
constexpr const char* HandshakeReply = "OK";
constexpr int HandshakeTries = 1000;
constexpr int HandshakeTicks = 1;

// Then the start command, and the image in blocks of 128 bytes, each but the last
// acknowledged by "K" within 50 ticks.
constexpr char StartCommand = 'O';
constexpr const char* Acknowledgement = "K";
constexpr int AcknowledgeTicks = 50;

// After the last block the device sends the 8-bit sum of the image bytes, within 100 ticks.
constexpr int ChecksumTicks = 100;

// The image range that is sent: 0x0200 up to, not including, 0xF700.
constexpr int FirstAddress = 0x0200;
constexpr int EndAddress = 0xF700;
constexpr int BlockSize = 128;
constexpr int BlockShift = 7; // an address's block number is the address >> 7
constexpr int FirstBlock = FirstAddress >> BlockShift;   // 4
constexpr int LastBlock = (EndAddress >> BlockShift) - 1; // 493
constexpr int BlockCount = LastBlock - FirstBlock + 1;    // 490
constexpr int ImageBytes = EndAddress - FirstAddress;     // 62,720

// A tick of the serial component's time-outs.
constexpr int TickMs = 55;

static_assert(BlockCount * BlockSize == ImageBytes, "the range is whole blocks");

} // namespace BelvoranProtocol
