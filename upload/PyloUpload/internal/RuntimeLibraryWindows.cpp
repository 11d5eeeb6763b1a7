#include "PyloUpload/internal/RuntimeLibrary.h"

#include <string>

#include <windows.h>

namespace zentorq {

namespace {

// Windows takes paths of up to 32767 UTF-16 units: a module's name longer than
// that is no answer.
constexpr size_t kMaxPathUnits = 32768;

// The folder of the module (DLL or program) that holds this code, with its
// last separator; empty where Windows does not say.
std::wstring OwnFolder(QString* error)
{
    static const char anchor = 0;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &self)) {
        *error = QStringLiteral("cannot find its own module: %1").arg(qt_error_string(int(GetLastError())));
        return {};
    }
    // The name is cut short, without a word, when the buffer is too small for
    // it: the buffer grows until the name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), DWORD(path.size()));
        if (length == 0) {
            *error = QStringLiteral("cannot name its own module: %1").arg(qt_error_string(int(GetLastError())));
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= kMaxPathUnits) {
            *error = QStringLiteral("cannot name its own module: its name is longer than Windows allows");
            return {};
        }
        path.resize(path.size() * 2);
    }
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        *error = QStringLiteral("cannot name its own module's folder: %1").arg(QString::fromStdWString(path));
        return {};
    }
    path.resize(separator + 1);
    return path;
}

} // namespace

void* LoadRuntimeLibrary(const char* fileName, QString* error)
{
    const std::wstring folder = OwnFolder(error);
    if (folder.empty())
        return nullptr;
    const std::wstring path = folder + QString::fromUtf8(fileName).toStdWString();
    // DLL_LOAD_DIR: the library's own dependencies (zlib1.dll) from its folder
    // too; DEFAULT_DIRS: then the program's folder and the system's, not PATH.
    HMODULE library =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!library) {
        *error = QStringLiteral("cannot load %1 from %2: %3")
                     .arg(QString::fromUtf8(fileName), QString::fromStdWString(folder),
                          qt_error_string(int(GetLastError())));
    }
    return library;
}

QFunctionPointer ResolveRuntimeSymbol(void* library, const char* name)
{
    return reinterpret_cast<QFunctionPointer>(GetProcAddress(static_cast<HMODULE>(library), name));
}

} // namespace zentorq
