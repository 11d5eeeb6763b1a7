#include "Terminal.h"

#include "ConsoleText.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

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

std::function<void(int)>* g_handler = nullptr;
std::atomic<bool> g_interrupted{false};

// On a thread of its own that Windows starts: only posts to the main thread.
BOOL WINAPI NoteCtrl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    // The second one ends the program as Windows would.
    if (g_interrupted.exchange(true))
        return FALSE;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { (*g_handler)(130); }, Qt::QueuedConnection);
    return TRUE;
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

int StderrColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 80;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 80;
}

void OnInterrupt(std::function<void(int exitStatus)> handler)
{
    if (g_handler)
        return;
    // Lives as long as the process: the console's thread may call in at any time.
    g_handler = new std::function<void(int)>(std::move(handler));
    SetConsoleCtrlHandler(NoteCtrl, TRUE);
}
