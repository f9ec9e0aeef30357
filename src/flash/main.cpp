// belvoran-flash: puts the firmware of an Intel HEX file into one or more Belvoran devices
// from the command line, with the exchange of the Belvoran Update window. No display
// needed: it never shows a dialog. Everything but this is the belvoran_flash library.

#include "flash/FlashProgram.h"

int main(int argc, char* argv[]) { return RunFlashProgram(argc, argv); }
