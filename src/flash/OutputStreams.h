#pragma once

// Everything belvoran-flash writes on standard output and standard error goes through
// here, so that a write that fails (a full disk, a reader that went away) is not lost
// without a word: the updates go on to their end, and the program then ends with status 1
// and says so on the stream that still works.

#include <QByteArray>
#include <cstdio>

namespace OutputStreams {

// Writes and flushes; false when the stream failed (now or before: a failed stream is
// not written again).
bool Write(std::FILE* stream, const QByteArray& bytes);

// The program's status as it ends: `status`, or ExitStatus::InternalError when a write
// failed, which is then named on the other stream (when that one works).
int Finish(int status);

} // namespace OutputStreams
