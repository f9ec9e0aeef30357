#include "Hexfiletorom/FileInPieces.h"
#include "Hexfiletorom/Hexfiletorom.h"

namespace FileInPieces {

bool HandOn(const std::string& name, std::string_view piece, std::size_t& total,
            const std::function<bool(std::string_view)>& onPiece, const std::function<void()>& afterPiece)
{
    total += piece.size();
    if (total > THexFileToInt::MaxFileSize)
        TooLarge(name);
    const bool more = onPiece(piece);
    if (afterPiece)
        afterPiece();
    return more;
}

// The message begins as it always has; the reason, where there is one, follows it.
void CannotOpen(const std::string& name, const std::string& reason)
{
    throw EFOpenError("Cannot open file " + name + (reason.empty() ? std::string() : ": " + reason));
}

void TooLarge(const std::string& name)
{
    throw EHexFormatError("File larger than " + std::to_string(THexFileToInt::MaxFileSize >> 20) +
                          " MiB, too large for a 64 KiB image: " + name);
}

void ChangedWhileRead(const std::string& name) { throw EFChangedWhileRead(name + " changed while it was read; try again"); }

} // namespace FileInPieces
