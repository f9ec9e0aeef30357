#include "Hexfiletorom.h"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <fstream>

#ifdef __unix__
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

[[noreturn]] void CannotOpen(const std::string& name) { throw EFOpenError("Cannot open file " + name); }

[[noreturn]] void TooLarge(const std::string& name)
{
    throw EHexFormatError("File larger than " + std::to_string(THexFileToInt::MaxFileSize >> 20) +
                          " MiB, too large for a 64 KiB image: " + name);
}

#ifdef __unix__
// Reads the whole file as bytes. Only plain files are read: a FIFO or a device would
// block the window or never end. Opened without blocking, then checked, so that nothing
// can be swapped in between.
std::string ReadWholeFile(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        CannotOpen(name);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        CannotOpen(name);
    if (static_cast<std::size_t>(info.st_size) > THexFileToInt::MaxFileSize)
        TooLarge(name);
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            CannotOpen(name);
        }
        if (content.size() + static_cast<std::size_t>(n) > THexFileToInt::MaxFileSize)
            TooLarge(name);
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}
#else
std::string ReadWholeFile(const std::string& name)
{
    std::error_code ec;
    const std::filesystem::path path(name);
    if (name.empty() || !std::filesystem::is_regular_file(path, ec))
        CannotOpen(name);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        CannotOpen(name);
    std::string content;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        if (content.size() + static_cast<std::size_t>(in.gcount()) > THexFileToInt::MaxFileSize)
            TooLarge(name);
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        CannotOpen(name);
    return content;
}
#endif

} // namespace

THexFileToInt::THexFileToInt() : Rom(FreshImage()) {}

THexFileToInt::~THexFileToInt() = default;

THexFileToInt::Image THexFileToInt::FreshImage()
{
    // 0xF700..0xFFFF is never read back; presetting it too keeps every load reproducible.
    return Image(BufferSize, Erased);
}

void THexFileToInt::LoadFile(std::string name)
{
    FileName = std::move(name);
    ParseFile();
}

void THexFileToInt::ParseFile() { Parse(ReadWholeFile(FileName)); }

void THexFileToInt::LoadFromBytes(std::string name, std::string_view content)
{
    FileName = std::move(name);
    Parse(content);
}

void THexFileToInt::Parse(std::string_view content)
{
    struct ReleaseLines {
        THexFileToInt& self;
        ~ReleaseLines() { self.Lines = {}; }
    } release{*this};

    Lines = SplitLines(content);
    Image image = FreshImage();
    ParseLines(image);
    Rom.swap(image);
}

std::vector<std::string_view> THexFileToInt::SplitLines(std::string_view content)
{
    content = content.substr(0, content.find('\0'));
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < content.size()) {
        const char c = content[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(content.substr(start, i - start));
            // CR LF is one line end; LF CR is two (the CR ends an empty line).
            i += (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < content.size())
        lines.push_back(content.substr(start));
    return lines;
}

void THexFileToInt::ParseLines(Image& image) const
{
    for (std::size_t i = 0; i < Lines.size(); ++i)
        ParseRecord(Lines[i], static_cast<int>(i) + 1, image);
}

void THexFileToInt::ParseRecord(std::string_view line, int lineNumber, Image& image) const
{
    while (!line.empty() && IsBlank(line.back()))
        line.remove_suffix(1);
    if (line.empty())
        return;
    if (line.front() != ':')
        Refuse("Missing start code ':'", lineNumber);

    const std::string_view digits = line.substr(1);
    for (const char c : digits)
        if (HexDigit(c) < 0)
            Refuse("Bad hexadecimal digit", lineNumber);
    // count, address (2 bytes), type and checksum are 5 bytes, 10 digits
    if (digits.size() < 10)
        Refuse("Record too short", lineNumber);

    const auto byteAt = [&digits](std::size_t index) {
        return static_cast<std::uint8_t>(HexDigit(digits[2 * index]) << 4 | HexDigit(digits[2 * index + 1]));
    };
    const int count = byteAt(0);
    const std::size_t recordBytes = 5 + static_cast<std::size_t>(count);
    if (digits.size() < 2 * recordBytes)
        Refuse("Record too short", lineNumber);
    if (digits.size() > 2 * recordBytes)
        Refuse("Extra characters after the checksum", lineNumber);

    std::array<std::uint8_t, 5 + 255> bytes;
    unsigned sum = 0;
    for (std::size_t b = 0; b < recordBytes; ++b)
        sum += bytes[b] = byteAt(b);
    if ((sum & 0xFF) != 0)
        Refuse("Bad checksum", lineNumber);

    const int address = bytes[1] << 8 | bytes[2];
    const int type = bytes[3];
    const std::uint8_t* data = bytes.data() + 4;
    switch (type) {
    case DataRecord:
        if (address + count > BufferSize)
            Refuse("Data beyond address FFFF", lineNumber);
        std::copy(data, data + count, image.begin() + address);
        return;
    case ExtendedSegmentAddress:
    case ExtendedLinearAddress:
        if (count != 2)
            Refuse("Bad extended address record", lineNumber);
        if (data[0] != 0 || data[1] != 0)
            Refuse("Extended address beyond 64 KiB", lineNumber);
        return;
    case EndOfFileRecord: // files joined end to end load as one
    case StartSegmentAddress:
    case StartLinearAddress:
        return;
    default: {
        static const char* hex = "0123456789ABCDEF";
        Refuse(std::string("Unknown record type ") + hex[type >> 4] + hex[type & 0xF], lineNumber);
    }
    }
}

void THexFileToInt::Refuse(const std::string& what, int lineNumber) const
{
    throw EHexFormatError(what + " in line " + std::to_string(lineNumber) + " of " + FileName);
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

int THexFileToInt::GetByte(int address) const
{
    if (FileName.empty())
        return NoFileLoaded;
    return Rom[static_cast<std::size_t>(address)];
}
