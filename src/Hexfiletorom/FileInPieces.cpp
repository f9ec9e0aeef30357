#include "Hexfiletorom/FileInPieces.h"
#include "Hexfiletorom/Hexfiletorom.h"

namespace FileInPieces {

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
