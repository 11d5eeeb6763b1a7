/*
 * Formats a developer warning into one line of text and passes it to the process's logger, whose
 * level decides whether it is written.
 */
#include "SiblingInterfaces/DebugMessageMgr.h"
#include "SiblingInterfaces/IOrqLogger.h"

#include <QString>

namespace hesk {

const DebugMessageMgr* DebugMessageMgr::GetDebugMessageMgr()
{
    static const DebugMessageMgr manager;
    return &manager;
}

void DebugMessageMgr::ShowDebugWarn(const std::string& file, int line, const std::string& function,
                                    const std::wstring& message, const std::wstring& ownerTag,
                                    const std::wstring& dateTag) const
{
    // The last four texts are filled in by one call, so a "%5" inside message stays as written.
    // Example: "a.cpp:12 Load: no reply [owner x, y]".
    const QString text = QStringLiteral("%1:%2 %3: %4 [owner %5, %6]")
                             .arg(QString::fromStdString(file))
                             .arg(line)
                             .arg(QString::fromStdString(function), QString::fromStdWString(message),
                                  QString::fromStdWString(ownerTag), QString::fromStdWString(dateTag));
    zentorq::IOrqLogger::Get()->LogWarn(zentorq::OrqLogObject(text));
}

} // namespace hesk
