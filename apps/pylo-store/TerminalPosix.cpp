#include "Terminal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// A signal handler may only write(): the byte wakes the event loop through
// the pipe's other end.
int g_interruptPipe[2] = {-1, -1};

extern "C" void NoteSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(g_interruptPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

bool StderrTakesControlCodes() { return isatty(STDERR_FILENO) == 1; }

void WriteText(std::FILE* stream, const QByteArray& utf8)
{
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stream);
    std::fflush(stream);
}

int StderrColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}

void OnInterrupt(std::function<void(int exitStatus)> handler)
{
    if (g_interruptPipe[0] >= 0 || pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_interruptPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, handler = std::move(handler)] {
        unsigned char byte = 0;
        if (read(g_interruptPipe[0], &byte, 1) != 1)
            return;
        // Once: SA_RESETHAND has put the default back for the next one.
        notifier->setEnabled(false);
        handler(128 + byte);
    });
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        // Ignored when the program started (a shell's background job, nohup): it stays so.
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}
