#pragma once

// Reading a firmware file from the disk, the one part of the HEX reader that differs
// between the systems (FileInPieces_unix.cpp, FileInPieces_win.cpp). Names are UTF-8.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace FileInPieces {

constexpr std::size_t PieceSize = 1 << 16;

// Reads the file as bytes, piece by piece, into onPiece, which returns false when it
// needs no more; afterPiece() runs after each piece. Only a plain file is read: a FIFO or
// a device would block the window or never end. A file that another program rewrites
// meanwhile could be read as a mix of its old and new text, each line of which passes
// its checksum: such a reading ends in EFChangedWhileRead. Throws EFOpenError with the
// system's reason, EHexFormatError for a file larger than the reader takes.
void Read(const std::string& name, const std::function<bool(std::string_view)>& onPiece,
          const std::function<void()>& afterPiece);

// The faults both readings report in the same words.
[[noreturn]] void CannotOpen(const std::string& name, const std::string& reason = std::string());
[[noreturn]] void TooLarge(const std::string& name);
[[noreturn]] void ChangedWhileRead(const std::string& name);

} // namespace FileInPieces
