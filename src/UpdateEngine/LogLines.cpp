#include "LogLines.h"

void TLogLines::ContactMade() { WriteLine(ContactMadeLine()); }

void TLogLines::NoContact() { WriteLine(NoContactLine()); }

void TLogLines::BlockAcknowledged(int nextBlock, int) { WriteLine(BlockAcknowledgedLine(nextBlock)); }

void TLogLines::BlockNotAcknowledged(int nextBlock) { WriteLine(BlockNotAcknowledgedLine(nextBlock)); }

void TLogLines::SumComputed(int sum) { WriteLine(SumLine(sum)); }

void TLogLines::ChecksumMatched() { WriteLine(ChecksumOkLine()); }

void TLogLines::ChecksumWrong(int) { WriteLine(ChecksumErrorLine()); }

void TLogLines::ChecksumMissing() { WriteLine(ChecksumErrorLine()); }
