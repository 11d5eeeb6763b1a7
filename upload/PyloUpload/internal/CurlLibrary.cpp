#include "PyloUpload/internal/CurlLibrary.h"

#include <QLibrary>

namespace zentorq {

namespace {

struct Loaded {
    CurlLibrary functions;
    QString error;
};

Loaded Load()
{
    Loaded loaded;
    // libcurl.so.4: the name that carries its ABI 4.
    QLibrary library(QStringLiteral("curl"), 4);
#ifdef Q_OS_WIN
    // Windows builds of libcurl go by several names (libcurl: CMake's, as
    // the MinGW build here and vcpkg's release build name it).
    for (const char* name : {"libcurl-4", "libcurl-x64", "libcurl", "libcurl-d"}) {
        library.setFileName(QString::fromLatin1(name));
        if (library.load())
            break;
    }
#else
    library.load();
#endif
    if (!library.isLoaded()) {
        loaded.error = QStringLiteral("cannot load libcurl: %1").arg(library.errorString());
        return loaded;
    }
    CurlLibrary& f = loaded.functions;
#define ZENTORQ_CURL_RESOLVE(name)                                                                                     \
    f.name = reinterpret_cast<decltype(f.name)>(library.resolve("curl_" #name));                                       \
    if (!f.name) {                                                                                                     \
        loaded.error = QStringLiteral("cannot load libcurl: it has no curl_" #name);                                   \
        return loaded;                                                                                                 \
    }
    ZENTORQ_CURL_FUNCTIONS(ZENTORQ_CURL_RESOLVE)
#undef ZENTORQ_CURL_RESOLVE
    // QLibrary never unloads on destruction: the functions stay valid.
    return loaded;
}

} // namespace

const CurlLibrary* CurlLibrary::Get(QString* error)
{
    static const Loaded loaded = Load();
    if (!loaded.error.isEmpty()) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}

} // namespace zentorq
