#include "Hexfiletorom/Hexfiletorom.h"
#include "Hexfiletorom/FileInPieces.h"
#include "Hexfiletorom/HexTextLines.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

namespace {

constexpr std::uint8_t Erased = 0xFF;

enum RecordType : int {
    DataRecord = 0x00,
    EndOfFileRecord = 0x01,
    ExtendedSegmentAddress = 0x02,
    StartSegmentAddress = 0x03,
    ExtendedLinearAddress = 0x04,
    StartLinearAddress = 0x05,
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Digit values by character; -1 for anything that is not a hexadecimal digit.
struct HexDigits {
    std::array<std::int8_t, 256> value{};
    constexpr HexDigits()
    {
        for (auto& v : value)
            v = -1;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<std::int8_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<std::int8_t>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<std::int8_t>(c - 'a' + 10);
    }
};
constexpr HexDigits Digits;

int HexDigit(char c) { return Digits.value[static_cast<unsigned char>(c)]; }

} // namespace

// Where a conversion may write the HEX file: the name with its last suffix replaced by
// ".hex" (or ".hex" added), and never the name itself ("fw.hex" gives "fw-ihex.hex").
std::string HexNameFor(const std::string& name)
{
    const std::size_t slash = name.find_last_of("/\\"); // (Windows names have either)
    const std::size_t dot = name.rfind('.');
    const bool suffix = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = suffix ? name.substr(0, dot) : name;
    return stem + ".hex" == name ? stem + "-ihex.hex" : stem + ".hex";
}

bool EndsWithIgnoringCase(const std::string& text, std::string_view end)
{
    if (text.size() < end.size())
        return false;
    for (std::size_t i = 0; i < end.size(); ++i) {
        char c = text[text.size() - end.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != end[i])
            return false;
    }
    return true;
}

// Another firmware format than Intel HEX, known by the file's first bytes (or, for a raw
// binary image, which has none of its own, by its name): what it is and the command that
// converts it. Empty for anything else, which the records' own checks refuse.
std::string OtherFormat(const std::string& name, std::string_view start)
{
    if (start.empty() || start.front() == ':')
        return {};
    const std::string hex = HexNameFor(name);
    if (start.substr(0, 4) == std::string_view("" "ELF", 4))
        return name + " is an ELF file, not Intel HEX: convert it with objcopy -O ihex " + name + " " + hex;
    // S0…S9, then the record's hexadecimal digits.
    if (start.size() >= 4 && start[0] == 'S' && start[1] >= '0' && start[1] <= '9' && HexDigit(start[2]) >= 0 &&
        HexDigit(start[3]) >= 0)
        return name + " is a Motorola S-record file, not Intel HEX: convert it with srec_cat " + name +
               " -motorola -o " + hex + " -intel";
    if (EndsWithIgnoringCase(name, ".bin"))
        return name + " is a raw binary image, not Intel HEX: convert it with objcopy -I binary -O ihex " + name + " " +
               hex + " (its first byte then goes to 0x0000; add --change-addresses 0x0200 if it belongs at 0x0200)";
    return {};
}

// One load: the lines of the text as they arrive, into an image of its own that becomes
// the object's only when the whole file has passed every check.
class THexFileToInt::TParser {
public:
    explicit TParser(const std::string& fileName)
        : FileName(fileName), NewImage(FreshImage()), NewWritten(BufferSize, 0), NewLines(BufferSize, 0)
    {
    }

    // Returns false once the text has ended (at a NUL or a Ctrl-Z).
    bool Feed(std::string_view piece)
    {
        if (First) {
            First = false;
            const std::string other = OtherFormat(FileName, piece);
            if (!other.empty())
                throw EHexFormatError(other);
        }
        return Text.Feed(piece, [this](std::string_view line) { ParseLine(line); });
    }

    // The end of the file: its last line, then the checks that only the whole file can pass.
    THexFileToInt::Image Finish()
    {
        Text.Finish([this](std::string_view line) { ParseLine(line); });
        // A copy cut off at a line end, or padded with NULs after the cut, is made of good
        // records: only the missing end-of-file record tells it from the whole file.
        if (!EndsWithEndOfFile)
            throw EHexFormatError("No end-of-file record in " + FileName + " (the file may be cut off)");
        static_assert(SentFrom == 0x0200 && RomSize == 0xF700, "the message names the range that is sent");
        if (!StoresSentBytes) {
            // The compiler's default place for code (sdcc's is 0x0000) is the device's boot area.
            const bool fromZero = !NewWritten.empty() && NewWritten[0] != 0;
            throw EHexFormatError("No data for 0200–F6FF in " + FileName +
                                  (fromZero ? ": its data begins at 0x0000, " + THexFileToInt::LinkHint() : ""));
        }
        return std::move(NewImage);
    }

    // After Finish: 1 for each address that a data record wrote.
    THexFileToInt::Image TakeWritten() { return std::move(NewWritten); }
    // After Finish: the line of the record that last wrote each address; 0 for none.
    std::vector<int> TakeLines() { return std::move(NewLines); }

private:
    void ParseLine(std::string_view line);
    int ParseRecord(std::string_view line); // its record type
    [[noreturn]] void Refuse(const std::string& what) const
    {
        throw EHexFormatError(what + " in line " + std::to_string(LineNumber) + " of " + FileName);
    }

    const std::string& FileName;
    THexFileToInt::Image NewImage;
    THexFileToInt::Image NewWritten;
    std::vector<int> NewLines;
    THexTextLines Text;
    int LineNumber = 0;
    bool First = true; // no piece of the file yet
    bool EndsWithEndOfFile = false; // the last record so far is an end-of-file record
    bool StoresSentBytes = false; // some record stored a byte of SentFrom..RomSize-1
};

void THexFileToInt::TParser::ParseLine(std::string_view line)
{
    ++LineNumber;
    while (!line.empty() && IsBlank(line.back()))
        line.remove_suffix(1);
    if (line.empty())
        return; // blank lines are no records, also after the end-of-file record
    EndsWithEndOfFile = ParseRecord(line) == EndOfFileRecord;
}

int THexFileToInt::TParser::ParseRecord(std::string_view line)
{
    if (line.front() != ':')
        Refuse("Missing start code ':'");

    const std::string_view digits = line.substr(1);
    for (const char c : digits)
        if (HexDigit(c) < 0)
            Refuse("Bad hexadecimal digit");
    // count, address (2 bytes), type and checksum are 5 bytes, 10 digits
    if (digits.size() < 10)
        Refuse("Record too short");

    const auto byteAt = [&digits](std::size_t index) {
        return static_cast<std::uint8_t>(HexDigit(digits[2 * index]) << 4 | HexDigit(digits[2 * index + 1]));
    };
    const int count = byteAt(0);
    const std::size_t recordBytes = 5 + static_cast<std::size_t>(count);
    if (digits.size() < 2 * recordBytes)
        Refuse("Record too short");
    if (digits.size() > 2 * recordBytes)
        Refuse("Extra characters after the checksum");

    std::array<std::uint8_t, 5 + 255> bytes;
    unsigned sum = 0;
    for (std::size_t b = 0; b < recordBytes; ++b)
        sum += bytes[b] = byteAt(b);
    if ((sum & 0xFF) != 0)
        Refuse("Bad checksum");

    const int address = bytes[1] << 8 | bytes[2];
    const int type = bytes[3];
    const std::uint8_t* data = bytes.data() + 4;
    switch (type) {
    case DataRecord:
        if (address + count > BufferSize)
            Refuse("Data beyond address FFFF");
        std::copy(data, data + count, NewImage.begin() + address);
        std::fill_n(NewWritten.begin() + address, count, 1);
        std::fill_n(NewLines.begin() + address, count, LineNumber);
        if (count > 0 && address < RomSize && address + count > SentFrom)
            StoresSentBytes = true;
        break;
    case ExtendedSegmentAddress:
    case ExtendedLinearAddress:
        if (count != 2)
            Refuse("Bad extended address record");
        if (data[0] != 0 || data[1] != 0)
            Refuse("Extended address beyond 64 KiB");
        break;
    case EndOfFileRecord: // not the end of the parse: files joined end to end load as one
    case StartSegmentAddress:
    case StartLinearAddress:
        break;
    default: {
        static const char* hex = "0123456789ABCDEF";
        Refuse(std::string("Unknown record type ") + hex[type >> 4] + hex[type & 0xF]);
    }
    }
    return type;
}

THexFileToInt::THexFileToInt() : Rom(FreshImage()) {}

THexFileToInt::~THexFileToInt() = default;

THexFileToInt::Image THexFileToInt::FreshImage()
{
    // 0xF700..0xFFFF is never read back; presetting it too keeps every load reproducible.
    return Image(BufferSize, Erased);
}

void THexFileToInt::LoadFile(std::string name) { LoadFile(std::move(name), std::function<void()>()); }

void THexFileToInt::LoadFile(std::string name, const std::function<void()>& afterEachPiece)
{
    FileName = std::move(name);
    ParseFile(afterEachPiece, {});
}

void THexFileToInt::LoadFile(std::string name, const TBytesRead& bytesRead)
{
    FileName = std::move(name);
    ParseFile({}, bytesRead);
}

void THexFileToInt::ParseFile(const std::function<void()>& afterEachPiece, const TBytesRead& bytesRead)
{
    TParser parser(FileName);
    FileInPieces::Read(
        FileName,
        [&](std::string_view piece) {
            if (bytesRead)
                bytesRead(piece);
            // Where the text ends, the rest is read only for bytesRead.
            return parser.Feed(piece) || bool(bytesRead);
        },
        afterEachPiece);
    Rom = parser.Finish();
    Written = parser.TakeWritten();
    Lines = parser.TakeLines();
}

void THexFileToInt::LoadFromBytes(std::string name, std::string_view content)
{
    FileName = std::move(name);
    TParser parser(FileName);
    parser.Feed(content);
    Rom = parser.Finish();
    Written = parser.TakeWritten();
    Lines = parser.TakeLines();
}

int THexFileToInt::HexToInt(std::string_view text)
{
    long long result = 0;
    for (const char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return -1;
        result = result * 16 + digit;
        if (result > INT_MAX)
            return -1;
    }
    return static_cast<int>(result);
}

int THexFileToInt::LineThatWrote(int address) const
{
    return address >= 0 && address < static_cast<int>(Lines.size()) ? Lines[static_cast<std::size_t>(address)] : 0;
}

std::shared_ptr<THexFileToInt> THexFileToInt::WithBytes(int address, const std::vector<std::uint8_t>& bytes) const
{
    auto copy = std::make_shared<THexFileToInt>();
    copy->FileName = FileName;
    copy->Rom = Rom;
    copy->Written = Written;
    copy->Lines = Lines;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const long long at = static_cast<long long>(address) + static_cast<long long>(i);
        if (at >= 0 && at < static_cast<long long>(copy->Rom.size()))
            copy->Rom[static_cast<std::size_t>(at)] = bytes[i];
    }
    return copy;
}

THexFileToInt::TWritten THexFileToInt::WrittenIn(int from, int to) const
{
    TWritten span;
    for (int a = std::max(from, 0); a < std::min<int>(to, static_cast<int>(Written.size())); ++a) {
        if (!Written[static_cast<std::size_t>(a)])
            continue;
        ++span.Count;
        if (span.Lowest < 0)
            span.Lowest = a;
        span.Highest = a;
    }
    return span;
}

THexFileToInt::TNotSent THexFileToInt::NotSent() const
{
    return {WrittenIn(0, SentFrom), WrittenIn(RomSize, BufferSize)};
}

std::string THexFileToInt::NotSentNotice() const
{
    const TNotSent notSent = NotSent();
    if (notSent.Count() == 0)
        return {};
    const auto hex = [](int value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", value);
        return std::string(text);
    };
    static_assert(SentFrom == 0x0200 && RomSize == 0xF700, "the notice names the range that is sent");
    std::string notice = std::to_string(notSent.Count()) + " bytes of the file lie outside 0x0200-0xF6FF and are not sent: ";
    const bool both = notSent.Below.Count > 0 && notSent.Above.Count > 0;
    const char* separator = "";
    for (const TWritten& part : {notSent.Below, notSent.Above}) {
        if (part.Count == 0)
            continue;
        notice += separator + hex(part.Lowest) + "-" + hex(part.Highest);
        if (both)
            notice += " (" + std::to_string(part.Count) + ")";
        separator = ", ";
    }
    return notice;
}

std::string THexFileToInt::LinkHint()
{
    static_assert(SentFrom == 0x0200, "the hint names the first address that is sent");
    return "the firmware must be linked at 0x0200 (sdcc --code-loc 0x0200)";
}

int THexFileToInt::GetByte(int address) const
{
    if (FileName.empty())
        return NoFileLoaded;
    return Rom[static_cast<std::size_t>(address)];
}
