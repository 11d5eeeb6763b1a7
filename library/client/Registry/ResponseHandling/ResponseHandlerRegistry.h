#pragma once

#include "ResponseHandling/IResponseHandler.h"
#include "ResponseHandling/SimpleDataResponseHandler.h"
#include "SiblingInterfaces/ReadyMadeResponseHandlers.h"

#include <QString>

#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace zentorq {

// The type name that keys the registry: typeid's name as wide text.
template <typename X>
std::wstring RegistryTypeName()
{
    return QString(typeid(X).name()).toStdWString();
}

// One shared handler per result type, for custom replies without a handler of
// their own. Handlers are created on first demand and kept (never deleted) for
// the life of the process. One thread at a time.
template <typename T>
class ResponseHandlerRegistry {
public:
    // Defined below the class, so that an exported instance carries them
    // (MinGW exports no member defined in the class body).
    static IResponseHandler<T>* GetHandler(const std::wstring& typeName);
    static T HandleReply(QNetworkReply* reply, std::wstring& errorMessage);

private:
    template <typename Result, typename Handler>
    struct Row {};

    // The ready-made handlers, in the order in which their types are compared.
    using Rows = std::tuple<
        Row<std::shared_ptr<ISpecification>, SpecificationResponseHandler>,
        Row<std::shared_ptr<IProjectComponent>, ProjectComponentResponseHandler>,
        Row<std::shared_ptr<IDetailedProjectComponent>, DetailedProjectComponentResponseHandler>,
        Row<std::vector<std::shared_ptr<ISpecification>>, SpecificationsResponseHandler>,
        Row<std::vector<std::shared_ptr<ILegend>>, LegendsResponseHandler>,
        Row<IPagedData<std::vector<std::shared_ptr<ILegend>>>, PagedLegendsResponseHandler>,
        Row<std::shared_ptr<ICategoryProperty>, CategoryPropertyResponseHandler>,
        Row<std::vector<std::shared_ptr<ICategory>>, CategoriesResponseHandler>,
        Row<std::shared_ptr<ProjectComponentExistingCheck>, ProjectComponentExistingCheckResponseHandler>,
        Row<std::vector<std::shared_ptr<IProjectComponent>>, ProjectComponentsResponseHandler>,
        Row<IPagedData<std::vector<std::shared_ptr<IProjectComponent>>>, PagedProjectComponentsResponseHandler>,
        Row<std::vector<std::shared_ptr<ICategoryMapping>>, CategoryMappingsResponseHandler>>;

    // Compares typeName with one row's type; a handler only when the row
    // also serves results of type T.
    template <typename Result, typename Handler>
    static bool TryRow(const std::wstring& typeName, IResponseHandler<T>*& handler, Row<Result, Handler>)
    {
        if (typeName != RegistryTypeName<Result>())
            return false;
        if constexpr (std::is_same_v<Result, T>)
            handler = new Handler();
        return true;
    }

    template <typename... R>
    static IResponseHandler<T>* FirstMatch(const std::wstring& typeName, std::tuple<R...>*)
    {
        IResponseHandler<T>* handler = nullptr;
        (TryRow(typeName, handler, R{}) || ...);
        return handler;
    }

    static IResponseHandler<T>* Create(const std::wstring& typeName)
    {
        if constexpr (std::is_same_v<T, std::wstring>)
            return new SimpleDataResponseHandler<std::wstring>();
        else
            return FirstMatch(typeName, static_cast<Rows*>(nullptr));
    }

    static std::map<std::wstring, IResponseHandler<T>*> s_handlers;
};

template <typename T>
std::map<std::wstring, IResponseHandler<T>*> ResponseHandlerRegistry<T>::s_handlers;

template <typename T>
IResponseHandler<T>* ResponseHandlerRegistry<T>::GetHandler(const std::wstring& typeName)
{
    const auto found = s_handlers.find(typeName);
    if (found != s_handlers.end())
        return found->second;
    IResponseHandler<T>* handler = Create(typeName);
    if (handler)
        s_handlers.emplace(typeName, handler);
    return handler;
}

template <typename T>
T ResponseHandlerRegistry<T>::HandleReply(QNetworkReply* reply, std::wstring& errorMessage)
{
    IResponseHandler<T>* handler = GetHandler(RegistryTypeName<T>());
    if (handler)
        return handler->Handle(reply, errorMessage);
    errorMessage = L"ResponseHandler not found.";
    return T();
}

} // namespace zentorq
