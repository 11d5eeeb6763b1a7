#pragma once

#include <QByteArray>

#include <cstdio>

// What the program asks of the terminal, one source per platform
// (TerminalPosix.cpp, TerminalWindows.cpp).

// Whether stderr is a terminal that takes the progress bar's control codes
// ("\r" and "ESC [K"). Asked once; on Windows the console is switched to read
// them, and a console that cannot is no terminal here.
bool StderrTakesControlCodes();

// Writes UTF-8 text on stdout or stderr, flushed. A Windows console gets it as
// UTF-16 (WriteConsoleW), so every character shows whatever the console's code
// page; a file, a pipe or a POSIX terminal gets the UTF-8 bytes themselves.
void WriteText(std::FILE* stream, const QByteArray& utf8);
