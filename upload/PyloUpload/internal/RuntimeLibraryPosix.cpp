#include "PyloUpload/internal/RuntimeLibrary.h"

#include <dlfcn.h>

namespace zentorq {

void* LoadRuntimeLibrary(const char* fileName, QString* error)
{
    // By the bare name: the system's loader rules find it.
    void* library = dlopen(fileName, RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        *error = QString::fromLocal8Bit(dlerror());
    return library;
}

QFunctionPointer ResolveRuntimeSymbol(void* library, const char* name)
{
    return reinterpret_cast<QFunctionPointer>(dlsym(library, name));
}

} // namespace zentorq
