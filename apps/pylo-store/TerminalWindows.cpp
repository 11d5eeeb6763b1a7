#include "Terminal.h"

#include "ConsoleText.h"

#include <windows.h>

namespace {

// The console behind a standard handle; null for a file or a pipe, for which
// GetConsoleMode fails.
HANDLE Console(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode))
        return nullptr;
    return handle;
}

} // namespace

bool StderrTakesControlCodes()
{
    HANDLE err = Console(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!err || !GetConsoleMode(err, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WriteText(std::FILE* stream, const QByteArray& utf8)
{
    HANDLE console = Console(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (!console) {
        std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stream);
        std::fflush(stream);
        return;
    }
    // Whatever the C library holds goes first, in its order.
    std::fflush(stream);
    for (const QString& piece : ConsolePieces(utf8)) {
        const auto* next = reinterpret_cast<const wchar_t*>(piece.utf16());
        DWORD left = DWORD(piece.size());
        // A console may take less than it was given: the rest follows, until
        // it takes nothing (closed), when the text is dropped as a closed
        // pipe's would be.
        while (left > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(console, next, left, &written, nullptr) || written == 0)
                return;
            next += written;
            left -= written;
        }
    }
}
