#pragma once

#include "zentorqservice_export.h"

#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

namespace zentorq {

// What every record of the component service carries: an identifier, a name,
// and the JSON object it was read from.
// Declared as the sibling library declares it.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class ZENTORQSERVICE_EXPORT IComponentRecord {
public:
    virtual ~IComponentRecord();
    virtual std::wstring GetId() const = 0;
    virtual std::wstring GetName() const = 0;
    virtual QJsonObject GetJson() const = 0;
};

class ZENTORQSERVICE_EXPORT ISpecification : public IComponentRecord {};
class ZENTORQSERVICE_EXPORT IProjectComponent : public IComponentRecord {};
class ZENTORQSERVICE_EXPORT IDetailedProjectComponent : public IComponentRecord {};
class ZENTORQSERVICE_EXPORT ILegend : public IComponentRecord {};
class ZENTORQSERVICE_EXPORT ICategory : public IComponentRecord {};
class ZENTORQSERVICE_EXPORT ICategoryMapping : public IComponentRecord {};
class ZENTORQSERVICE_EXPORT ICategoryProperty : public IComponentRecord {};

// Whether a project component exists, as the service answers it.
class ZENTORQSERVICE_EXPORT ProjectComponentExistingCheck {
public:
    explicit ProjectComponentExistingCheck(const QJsonObject& json);
    std::wstring GetId() const;
    std::wstring GetName() const;
    bool Exists() const;
    QJsonObject GetJson() const { return m_json; }

private:
    QJsonObject m_json;
};

// One page of a longer list.
template <typename Items>
struct IPagedData {
    Items items{};
    long long totalCount = 0;
    int pageIndex = 0;
    int pageSize = 0;
};

} // namespace zentorq
