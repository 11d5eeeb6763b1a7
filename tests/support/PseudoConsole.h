#pragma once

// Windows only (PseudoConsoleWindows.cpp).

#include <string>

namespace zentorq::test {

struct ConsoleRun {
    bool started = false;
    bool finished = false; // within the bound; killed past it
    unsigned long exitCode = 0;
    std::string screen;  // what the console rendered: UTF-8 with control sequences
    std::string failure; // why it did not start
};

// Runs a command line with its stdout and stderr on a console of its own, a
// pseudo console that renders what lands on its screen as UTF-8 text with
// control sequences, which this reads: what a person at a console would see,
// without a window. The console is `columns` wide, so a shorter line is
// never wrapped. Past limitMs the program is killed.
ConsoleRun RunInPseudoConsole(const std::wstring& commandLine, int columns, int limitMs);

} // namespace zentorq::test
