#pragma once

// The whole of belvoran-flash behind its main(): the command line read, the file loaded,
// the devices updated, the exit status returned.

#include <QString>

class THexFileToInt;

int RunFlashProgram(int argc, char* argv[]);

// "Loaded FILE: n of the 62720 bytes sent (0x0200-0xF6FF) come from the file (…), sum s"
QString LoadedLine(const QString& file, const THexFileToInt& image);
