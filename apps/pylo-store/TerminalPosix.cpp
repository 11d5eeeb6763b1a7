#include "Terminal.h"

#include <unistd.h>

bool StderrTakesControlCodes() { return isatty(STDERR_FILENO) == 1; }
