#pragma once

// What the program asks of the terminal, one source per platform
// (TerminalPosix.cpp, TerminalWindows.cpp).

// Whether stderr is a terminal that takes the progress bar's control codes
// ("\r" and "ESC [K"). Asked once; on Windows the console is switched to read
// them, and a console that cannot is no terminal here.
bool StderrTakesControlCodes();
