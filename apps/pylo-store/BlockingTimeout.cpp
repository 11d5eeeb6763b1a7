/*
 * Hands the time-out to the blocking exchange: directly on Windows, elsewhere through a library
 * loaded at run time. That second way goes from the address of a known function to its file, from
 * there to the library in the same folder, and on to the setter's symbol. A step that fails
 * returns false with the reason in *error, so error must not be null there.
 */
#include "BlockingTimeout.h"

#ifdef Q_OS_WIN

#include "SiblingInterfaces/ComponentCommonUtils.h"

bool SetBlockingTimeout(std::chrono::milliseconds timeout, QString* /*error*/)
{
    zentorq::ComponentCommonUtils::SetTimeout(timeout);
    return true;
}

#else

#include "SiblingInterfaces/CustomReplyBase.h"

#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include <dlfcn.h>

bool SetBlockingTimeout(std::chrono::milliseconds timeout, QString* error)
{
    // The sibling libraries lie in one folder: the one the loader found ZentOrqService in.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&zentorq::CustomReplyBase::SetDefaultTimeout), &info) == 0 ||
        !info.dli_fname) {
        *error = QStringLiteral("cannot find the folder of the sibling libraries");
        return false;
    }
    QLibrary library(QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() + QLatin1Char('/') +
                     QStringLiteral(ZENTORQ_BLOCKING_LIBRARY_FILE));
    if (!library.load()) {
        *error = QStringLiteral("cannot load the blocking exchange's library: %1").arg(library.errorString());
        return false;
    }
    // zentorq::ComponentCommonUtils::SetTimeout(std::chrono::milliseconds), a static member: an ordinary function.
    using SetTimeout = void (*)(std::chrono::milliseconds);
    // The mangled name encodes the parameter type too, a duration of long in units of 1/1000 s, so
    // it has to change whenever the setter's signature does.
    const auto set = reinterpret_cast<SetTimeout>(
        library.resolve("_ZN7zentorq20ComponentCommonUtils10SetTimeoutENSt6chrono8durationIlSt5ratioILl1ELl1000EEEE"));
    if (!set) {
        *error =
            QStringLiteral("cannot set the blocking exchange's time-out: %1 has no SetTimeout").arg(library.fileName());
        return false;
    }
    set(timeout);
    return true; // QLibrary never unloads on destruction: the setting stays
}

#endif
