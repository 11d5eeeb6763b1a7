#pragma once

#include <QString>

#include <chrono>

// Sets the time-out of the blocking exchange (the sibling's
// ComponentCommonUtils::SetTimeout) for --sync. Its library, and cpprestsdk
// with it, are loaded here rather than with the program: the client library
// loads them itself on its first blocking request, and a command without
// --sync needs neither (on Windows the program links it). False, with why in
// *error, when it cannot be loaded.
bool SetBlockingTimeout(std::chrono::milliseconds timeout, QString* error);
