/*
 * Decodes UTF-8 into a wide string through QString; the explicit size keeps embedded NULs.
 */
#include "SiblingInterfaces/StringUtil.h"

#include <QString>

namespace hesk {

std::wstring StringUtil::ToWString(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toStdWString();
}

} // namespace hesk
