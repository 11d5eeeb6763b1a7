/*
 * Turns the JSON value of a response into the typed result of a handler. The macro near the end
 * gives a handler class its constructor, destructor and HandleData, which stores in m_result the
 * value of the expression passed to the macro, mostly a call to One, Many or Paged. Those wrap
 * JSON objects in Record, which reads its fields from the kept object on request. Data of the
 * wrong shape becomes a null pointer, an empty list or zeros, not an error.
 */
#include "SiblingInterfaces/ReadyMadeResponseHandlers.h"
#include "Siblings/RecordText.h"

#include <QJsonArray>

namespace zentorq {

namespace {

// One template serves several interfaces, so an interface that gains another pure virtual method
// stops compiling here until Record overrides it.
template <typename Interface>
class Record final : public Interface {
public:
    explicit Record(QJsonObject json) : m_json(std::move(json)) {}
    std::wstring GetId() const override { return RecordText(m_json, "id"); }
    std::wstring GetName() const override { return RecordText(m_json, "name"); }
    QJsonObject GetJson() const override { return m_json; }

private:
    QJsonObject m_json;
};

template <typename Interface>
std::shared_ptr<Interface> One(const QJsonValue& data)
{
    // JSON null, a missing value and an array all end here as a null result.
    if (!data.isObject())
        return nullptr;
    return std::make_shared<Record<Interface>>(data.toObject());
}

template <typename Interface>
std::vector<std::shared_ptr<Interface>> Many(const QJsonValue& data)
{
    std::vector<std::shared_ptr<Interface>> items;
    for (const QJsonValue item : data.toArray()) {
        // Entries that are not objects are dropped: [{"id": 1}, null, 5] gives one item, so
        // positions can differ from the array's.
        if (item.isObject())
            items.push_back(std::make_shared<Record<Interface>>(item.toObject()));
    }
    return items;
}

template <typename Interface>
IPagedData<std::vector<std::shared_ptr<Interface>>> Paged(const QJsonValue& data)
{
    // A value that is not an object reads as an empty one, which leaves no items and zero counts.
    const QJsonObject page = data.toObject();
    IPagedData<std::vector<std::shared_ptr<Interface>>> result;
    result.items = Many<Interface>(page.value(QLatin1String("items")));
    // Through QVariant: a count past 2^53 stays exact, where toDouble() would round it.
    result.totalCount = page.value(QLatin1String("totalCount")).toVariant().toLongLong();
    result.pageIndex = page.value(QLatin1String("pageIndex")).toInt();
    result.pageSize = page.value(QLatin1String("pageSize")).toInt();
    return result;
}

} // namespace

// The body is pasted into HandleData, so it can use the parameter by its name, data. Each call
// replaces the earlier result.
#define ZENTORQ_DEFINE_HANDLER(Name, body)                                                                             \
    Name::Name() = default;                                                                                            \
    Name::~Name() = default;                                                                                           \
    void Name::HandleData(const QJsonValue& data) { this->m_result = body; }

ZENTORQ_DEFINE_HANDLER(SpecificationResponseHandler, One<ISpecification>(data))
ZENTORQ_DEFINE_HANDLER(SpecificationsResponseHandler, Many<ISpecification>(data))
ZENTORQ_DEFINE_HANDLER(ProjectComponentResponseHandler, One<IProjectComponent>(data))
ZENTORQ_DEFINE_HANDLER(ProjectComponentsResponseHandler, Many<IProjectComponent>(data))
ZENTORQ_DEFINE_HANDLER(PagedProjectComponentsResponseHandler, Paged<IProjectComponent>(data))
ZENTORQ_DEFINE_HANDLER(DetailedProjectComponentResponseHandler, One<IDetailedProjectComponent>(data))
ZENTORQ_DEFINE_HANDLER(ProjectComponentExistingCheckResponseHandler,
                       data.isObject() ? std::make_shared<ProjectComponentExistingCheck>(data.toObject()) : nullptr)
ZENTORQ_DEFINE_HANDLER(LegendsResponseHandler, Many<ILegend>(data))
ZENTORQ_DEFINE_HANDLER(PagedLegendsResponseHandler, Paged<ILegend>(data))
ZENTORQ_DEFINE_HANDLER(CategoriesResponseHandler, Many<ICategory>(data))
ZENTORQ_DEFINE_HANDLER(CategoryMappingsResponseHandler, Many<ICategoryMapping>(data))
ZENTORQ_DEFINE_HANDLER(CategoryPropertyResponseHandler, One<ICategoryProperty>(data))

#undef ZENTORQ_DEFINE_HANDLER

} // namespace zentorq
