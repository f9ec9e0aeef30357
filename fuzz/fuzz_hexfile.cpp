// Fuzzes the HEX reader with arbitrary file contents and checks what it promises:
// a refused file leaves the image exactly as it was; an accepted file gives a fresh image
// (0xFF) with just the bytes its data records name; nothing is written outside the
// buffer (AddressSanitizer); no other exception escapes.

#include "Hexfiletorom/Hexfiletorom.h"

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

// The image an accepted file must give, read independently of the reader: the file was
// accepted, so every non-blank line is a well-formed record.
ORACLE std::vector<std::uint8_t> Expected(std::string_view text)
{
    std::vector<std::uint8_t> image(Size, 0xFF);
    text = text.substr(0, text.find('\0'));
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
                for (int j = 0; j < count; ++j)
                    image[address + j] = static_cast<std::uint8_t>(byte(4 + j));
        }
        if (end >= text.size())
            break;
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return image;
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
    try {
        image.LoadFromBytes("fuzz.hex", content);
    } catch (const EHexFormatError& e) {
        if (std::strstr(e.what(), " of fuzz.hex") == nullptr)
            Fail("message names no file", 0, 0, 0);
        CheckImage(image, before, "refused file changed the image");
        return 0;
    }
    changed = true;
    CheckImage(image, Expected(content), "accepted file gave a wrong image");
    return 0;
}
