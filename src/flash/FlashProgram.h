#pragma once

// The whole of belvoran-flash behind its main(): the command line read, the file loaded,
// the devices updated, the exit status returned.

int RunFlashProgram(int argc, char* argv[]);
