/*
 * Resolves the API base address on every call, under a mutex shared by reader and setter.
 */
#include "SiblingInterfaces/EnvService.h"

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <optional>

namespace zentorq {

namespace {

struct Setting {
    std::mutex mutex;
    // Empty until the first set; an empty string set on purpose still counts as set and wins.
    std::optional<std::wstring> endPoint;
};

Setting& TheSetting()
{
    static Setting setting;
    return setting;
}

} // namespace

std::wstring EnvService::GetPyloApiEndPoint()
{
    Setting& setting = TheSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    if (setting.endPoint)
        return *setting.endPoint;
    // Tests presence, not content: a variable present but empty gives an empty address, not the
    // default.
    if (qEnvironmentVariableIsSet("PYLO_API_ENDPOINT"))
        return qEnvironmentVariable("PYLO_API_ENDPOINT").toStdWString();
    return L"http://127.0.0.1:8642/api";
}

void EnvService::SetPyloApiEndPoint(const std::wstring& endPoint)
{
    Setting& setting = TheSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.endPoint = endPoint;
}

} // namespace zentorq
