#include "Terminal.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

#include <windows.h>

namespace {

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
    // A pipe or a file is no console: GetConsoleMode fails for it.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err == INVALID_HANDLE_VALUE || err == nullptr || !GetConsoleMode(err, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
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
