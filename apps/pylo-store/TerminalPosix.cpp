#include "Terminal.h"

#include <unistd.h>

bool StderrTakesControlCodes() { return isatty(STDERR_FILENO) == 1; }

void WriteText(std::FILE* stream, const QByteArray& utf8)
{
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stream);
    std::fflush(stream);
}
