#include "ZentOrqStoreService/StoreRequests.h"

#include "ZentOrqStoreService/BlockingExchange.h"

#include <QFileInfo>
#include <QLibrary>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zentorq::detail {

namespace {

// The folder this library was loaded from, where its module lies beside it; empty when unknown.
QString OwnFolder()
{
    const auto* address = reinterpret_cast<const void*>(&ExchangeByHttp);
#ifdef Q_OS_WIN
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return QString();
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return QString();
    return QFileInfo(QString::fromWCharArray(path, int(length))).absolutePath();
#else
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
#endif
}

struct Loaded {
    BlockingExchangeFunction* exchange = nullptr;
    QString error;
};

Loaded Load()
{
    Loaded loaded;
    const QString folder = OwnFolder();
    if (folder.isEmpty()) {
        loaded.error = QStringLiteral("cannot find the folder of the store client library");
        return loaded;
    }
    QLibrary library(folder + QLatin1Char('/') + QStringLiteral(ZENTORQ_BLOCKING_EXCHANGE_FILE));
    if (!library.load()) {
        loaded.error = QStringLiteral("cannot load the blocking exchange: %1").arg(library.errorString());
        return loaded;
    }
    // QLibrary never unloads on destruction: the function stays valid.
    loaded.exchange = reinterpret_cast<BlockingExchangeFunction*>(library.resolve(kBlockingExchangeSymbol));
    if (!loaded.exchange)
        loaded.error = QStringLiteral("cannot load the blocking exchange: %1 has no %2")
                           .arg(library.fileName(), QLatin1String(kBlockingExchangeSymbol));
    return loaded;
}

} // namespace

bool ExchangeByHttp(const QString& endPoint, const QString& path, const std::wstring& method, const std::string& body,
                    const std::wstring& userId, const std::wstring& token, std::string& response)
{
    // Loaded on the first blocking request, once: cpprestsdk and the libraries it needs are
    // the largest part of what a program would otherwise load at start.
    static const Loaded loaded = Load();
    if (!loaded.exchange) {
        IOrqLogger::Get()->LogError(OrqLogObject(loaded.error));
        return false;
    }
    return loaded.exchange(endPoint.toStdWString(), path.toStdWString(), method, body, userId, token, response);
}

} // namespace zentorq::detail
