/*
 * Binds libcurl at run time: the first call to Get() loads the library and looks its functions up
 * by name into a table of pointers. Later calls share that one outcome, table or error text.
 */
#include "PyloUpload/internal/CurlLibrary.h"

#include "PyloUpload/internal/RuntimeLibraries.h"
#include "PyloUpload/internal/RuntimeLibrary.h"

namespace zentorq {

namespace {

struct Loaded {
    CurlLibrary functions;
    QString error;
};

Loaded Load()
{
    Loaded loaded;
    QString why;
    void* library = LoadRuntimeLibrary(runtime_libraries::kCurl, &why);
    if (!library) {
        loaded.error = QStringLiteral("cannot load libcurl: %1").arg(why);
        return loaded;
    }
    CurlLibrary& f = loaded.functions;
// An entry easy_init would look up "curl_easy_init". One missing function fails the whole load, so
// callers never get a table with a null pointer.
#define ZENTORQ_CURL_RESOLVE(name)                                                                                     \
    f.name = reinterpret_cast<decltype(f.name)>(ResolveRuntimeSymbol(library, "curl_" #name));                         \
    if (!f.name) {                                                                                                     \
        loaded.error = QStringLiteral("cannot load libcurl: it has no curl_" #name);                                   \
        return loaded;                                                                                                 \
    }
    ZENTORQ_CURL_FUNCTIONS(ZENTORQ_CURL_RESOLVE)
#undef ZENTORQ_CURL_RESOLVE
    // Never unloaded (LoadRuntimeLibrary): the functions stay valid.
    return loaded;
}

} // namespace

const CurlLibrary* CurlLibrary::Get(QString* error)
{
    // Initialised once even if threads race here; a failure is kept too, so loading is not tried
    // again.
    static const Loaded loaded = Load();
    if (!loaded.error.isEmpty()) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}

} // namespace zentorq
