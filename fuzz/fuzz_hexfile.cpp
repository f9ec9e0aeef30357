// Fuzzes the HEX reader with arbitrary file contents and checks what it promises:
// a refused file leaves the image exactly as it was; an accepted file ends with an
// end-of-file record, stores something of the part that is sent, and gives a fresh image
// (0xFF) with just the bytes its data records name; a text cut into pieces gives the same
// lines as read whole; nothing is written outside the buffer (AddressSanitizer); no other
// exception escapes.

#include "Hexfiletorom/HexTextLines.h"
#include "Hexfiletorom/Hexfiletorom.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int Size = THexFileToInt::BufferSize;

// The image the reader holds before each input.
const char* const Previous = ":04020000DEADBEEFC2\n:02F6FE00ABCD92\n:00000001FF\n";

// The oracle's own loops carry no coverage feedback: they would only slow the search.
#define ORACLE __attribute__((no_sanitize("coverage")))

[[noreturn]] void Fail(const char* what, int address, int got, int want)
{
    std::fprintf(stderr, "invariant broken: %s at %04X: %d, expected %d\n", what, address, got, want);
    std::abort();
}

ORACLE int Digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// What the oracle reads from a file, independently of the reader.
struct Reading {
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(Size, 0xFF);
    int lastType = -1; // the type of the last record (the last non-blank line), -1 if none
    bool storesSentBytes = false; // a data record stores a byte of 0x0200..0xF6FF
};

// Valid only for a file whose every non-blank line is a well-formed record: one that was
// accepted, or one refused for what only the whole file shows.
ORACLE Reading Read(std::string_view text)
{
    Reading reading;
    text = text.substr(0, std::min(text.find('\0'), text.find('\x1A')));
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (!line.empty()) {
            const auto byte = [&](std::size_t i) { return Digit(line[1 + 2 * i]) * 16 + Digit(line[2 + 2 * i]); };
            const int count = byte(0), address = byte(1) * 256 + byte(2), type = byte(3);
            if (type == 0)
                for (int j = 0; j < count; ++j) {
                    reading.image[address + j] = static_cast<std::uint8_t>(byte(4 + j));
                    if (address + j >= 0x0200 && address + j < 0xF700)
                        reading.storesSentBytes = true;
                }
            reading.lastType = type;
        }
        if (end >= text.size())
            break;
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return reading;
}

// The lines of the text fed whole and fed in pieces of the given size are the same.
ORACLE void CheckPieces(std::string_view content, std::size_t pieceSize)
{
    std::vector<std::string> whole, pieces;
    THexTextLines one, many;
    const auto into = [](std::vector<std::string>& lines) {
        return [&lines](std::string_view line) { lines.emplace_back(line); };
    };
    one.Feed(content, into(whole));
    one.Finish(into(whole));
    for (std::size_t at = 0; at < content.size(); at += pieceSize)
        many.Feed(content.substr(at, pieceSize), into(pieces));
    many.Finish(into(pieces));
    if (whole != pieces)
        Fail("lines differ when the text comes in pieces", static_cast<int>(pieceSize), static_cast<int>(pieces.size()),
             static_cast<int>(whole.size()));
}

ORACLE void CheckImage(const THexFileToInt& image, const std::vector<std::uint8_t>& want, const char* what)
{
    for (int a = 0; a < Size; ++a)
        if (image.GetByte(a) != want[a])
            Fail(what, a, image.GetByte(a), want[a]);
}

ORACLE std::vector<std::uint8_t> Snapshot(const THexFileToInt& image)
{
    std::vector<std::uint8_t> bytes(Size);
    for (int a = 0; a < Size; ++a)
        bytes[a] = static_cast<std::uint8_t>(image.GetByte(a));
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static THexFileToInt image;
    static std::vector<std::uint8_t> before;
    static bool changed = true; // the last input was accepted: bring the earlier image back
    if (changed) {
        image.LoadFromBytes("previous.hex", Previous);
        changed = false;
    }
    if (before.empty())
        before = Snapshot(image);

    const std::string_view content(reinterpret_cast<const char*>(data), size);
    if (size > 0)
        CheckPieces(content, 1 + data[0] % 7);
    try {
        image.LoadFromBytes("fuzz.hex", content);
    } catch (const EHexFormatError& e) {
        if (std::strstr(e.what(), "fuzz.hex") == nullptr)
            Fail("message names no file", 0, 0, 0);
        CheckImage(image, before, "refused file changed the image");
        // Refused for what the whole file shows: then every record is good, and the oracle
        // must see the same fault.
        if (std::strncmp(e.what(), "No end-of-file record", 21) == 0 && Read(content).lastType == 1)
            Fail("refused a file that ends with an end-of-file record", 0, 0, 1);
        if (std::strncmp(e.what(), "No data for", 11) == 0) {
            const Reading reading = Read(content);
            if (reading.lastType != 1)
                Fail("a file without an end-of-file record refused for its data", 0, reading.lastType, 1);
            if (reading.storesSentBytes)
                Fail("refused a whole file with data to send", 0, 1, 0);
        }
        return 0;
    }
    changed = true;
    const Reading reading = Read(content);
    if (reading.lastType != 1)
        Fail("accepted a file whose last record is not an end-of-file record", 0, reading.lastType, 1);
    if (!reading.storesSentBytes)
        Fail("accepted a file with nothing to send", 0, 0, 1);
    CheckImage(image, reading.image, "accepted file gave a wrong image");
    return 0;
}
