#pragma once

#include <QByteArray>

#include <cstdio>
#include <functional>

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

// The width of stderr's terminal in columns; 80 when it does not say.
int StderrColumns();

// Calls handler on the event loop of the main thread (a QCoreApplication's)
// once the user interrupts the program: SIGINT or SIGTERM, Ctrl-C or
// Ctrl-Break on Windows. It gets the exit status that stands for it (130 for
// SIGINT and Ctrl-C, 143 for SIGTERM). Only the first interruption is
// handled so: a second one ends the program as if nothing had been set up.
void OnInterrupt(std::function<void(int exitStatus)> handler);
