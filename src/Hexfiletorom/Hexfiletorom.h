#pragma once

// The ROM image that goes into the Belvoran device, read from an Intel HEX file.
// Knows nothing of the window or the serial line; failures are exceptions that carry
// their cause (the file, the line, what is wrong) to the one place that shows them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The file could not be opened or read: missing, unreadable, a directory, not a plain
// file. The message begins "Cannot open file NAME" and may add the system's reason.
class EFOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file was changed (rewritten, replaced, renamed away) while it was read: what was read
// may be a mix of two files. "NAME changed while it was read; try again".
class EFChangedWhileRead : public EFOpenError {
public:
    using EFOpenError::EFOpenError;
};

// The file opened but is not an Intel HEX file we may flash: a faulty record (the message
// names the file and the line, counted from 1), or not a whole image (no end-of-file
// record at its end, or nothing for the part of the image that is sent).
class EHexFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class THexFileToInt {
public:
    static constexpr int BufferSize = 0x10000;
    static constexpr int RomSize = 0xF700; // the significant part, 0x0000..0xF6FF
    static constexpr int NoFileLoaded = -100; // GetByte before any file name was set
    static constexpr int SentFrom = 0x0200; // the transfer sends SentFrom..RomSize-1

    THexFileToInt();
    ~THexFileToInt();
    THexFileToInt(const THexFileToInt&) = delete;
    THexFileToInt& operator=(const THexFileToInt&) = delete;

    // Sets FileName first (it keeps the new name even if reading fails), then reads the
    // file into a fresh image. All or nothing: on any exception the image is unchanged.
    // The file must be a whole image: its last record is an end-of-file record (a cut-off
    // copy is refused), and its records store at least one byte of SentFrom..RomSize-1.
    // Read piece by piece: memory stays small whatever the file holds. A file whose size,
    // modification or change time, or inode differ after the reading from before it (on
    // the open file and at its name) is refused as changed while it was read.
    void LoadFile(std::string name);

    // The same; afterEachPiece runs after each piece is read, before the next read and the
    // check for changes (tests change the file there).
    void LoadFile(std::string name, const std::function<void()>& afterEachPiece);

    // The same; bytesRead gets every byte of the file, in order, from the one reading that
    // is parsed, also what follows the end of the text (a NUL, a Ctrl-Z): a hash made of
    // them is the hash of what was loaded, whatever happens to the file at its name.
    using TBytesRead = std::function<void(std::string_view)>;
    void LoadFile(std::string name, const TBytesRead& bytesRead);

    // The same for a file's content already in memory, under the given name.
    void LoadFromBytes(std::string name, std::string_view content);

    // A HEX file for 64 KiB is about 180 KB; a larger file than this is refused unread
    // (a file that grows while it is read is cut off here too).
    static constexpr std::size_t MaxFileSize = 32u << 20;

    // Hexadecimal text to its value; -1 if any character is not a hexadecimal digit.
    static int HexToInt(std::string_view text);

    int GetRomSize() const { return RomSize; }
    // 0..255, or NoFileLoaded while FileName is empty. The callers read 0..GetRomSize()-1;
    // any address 0..0xFFFF lies inside the buffer.
    int GetByte(int address) const;

    const std::string& GetFileName() const { return FileName; }

    // Which addresses of from..to-1 the loaded file's data records wrote: how many, and
    // the lowest and highest of them (both -1 when none). Nothing before a load.
    struct TWritten {
        int Count = 0;
        int Lowest = -1;
        int Highest = -1;
    };
    TWritten WrittenIn(int from, int to) const;
    // The line (counted from 1) of the data record that last wrote `address`; 0 when no
    // record of the loaded file wrote it.
    int LineThatWrote(int address) const;

    // A copy of the loaded image with `bytes` at `address` (a unit's serial number, where
    // the file has no data); every other byte is the file's.
    std::shared_ptr<THexFileToInt> WithBytes(int address, const std::vector<std::uint8_t>& bytes) const;

    // What the loaded file wrote outside SentFrom..RomSize-1 (a boot area below it, data
    // above it): the transfer does not send it. The part below, then the part above;
    // a part the file left alone has Count 0.
    struct TNotSent {
        TWritten Below, Above;
        int Count() const { return Below.Count + Above.Count; }
    };
    TNotSent NotSent() const;
    // The same as a sentence for the user, "512 bytes of the file lie outside
    // 0x0200-0xF6FF and are not sent: 0x0000-0x01FF"; with both parts each with its count,
    // "... not sent: 0x0000-0x01FF (512), 0xFFF0-0xFFFF (16)". Empty when nothing lies there.
    std::string NotSentNotice() const;
    // Where code below 0x0200 belongs (the compiler's default place for it, 0x0000, is the
    // device's boot area): "the firmware must be linked at 0x0200 (sdcc --code-loc 0x0200)".
    static std::string LinkHint();

private:
    using Image = std::vector<std::uint8_t>;
    class TParser; // the state of one load, from the first piece of text to the checks at its end

    void ParseFile(const std::function<void()>& afterEachPiece, const TBytesRead& bytesRead);
    static Image FreshImage();

    Image Rom;
    Image Written; // 1 where a data record of the loaded file wrote; empty before a load
    std::vector<int> Lines; // the line that wrote each address, 0 for none; empty before a load
    std::string FileName;
};
