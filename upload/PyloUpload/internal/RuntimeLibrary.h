#pragma once

#include <QString>
#include <QtGlobal>

// Loading a library at run time, one source per platform
// (RuntimeLibraryPosix.cpp, RuntimeLibraryWindows.cpp).

namespace zentorq {

// The library of that file name (RuntimeLibraries.h), loaded for good: it is
// never unloaded, so what it resolves stays valid. Null where it cannot be
// loaded, with why (and on Windows the folder looked in) in *error.
//
// On Windows it comes from the folder of the module holding this code alone,
// by its full path, and its own dependencies from there or the system's
// folders: never from PATH or the working folder, where anyone may plant a
// library of that name.
void* LoadRuntimeLibrary(const char* fileName, QString* error);

// The function of that name in a loaded library; null where it has none.
QFunctionPointer ResolveRuntimeSymbol(void* library, const char* name);

} // namespace zentorq
