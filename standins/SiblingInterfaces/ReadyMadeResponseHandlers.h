/*
 * Declares handlers that turn the data of a service answer into typed results, one class for each
 * kind of answer, all produced by a single macro. Each class derives from a handler template
 * instantiated with its result type and overrides HandleData, which receives the data as a
 * QJsonValue. A result takes one of three shapes: a shared pointer to one object, a vector of such
 * pointers, or an IPagedData that wraps such a vector together with its total count, page index
 * and page size. The macro is undefined again at the end, so it does not leak into the files that
 * include this header.
 */
#pragma once

#include "ResponseHandling/PyloResponseHandler.h"
#include "ResponseHandling/ResponseHandlerBase.h"
#include "SiblingInterfaces/ComponentTypes.h"
#include "zentorqservice_export.h"

#include <memory>
#include <vector>

namespace zentorq {

// Base is a template name and Name a class name, which take no parentheses; the
// handlers copy as the sibling's header declares them (no moves).
// NOLINTBEGIN(bugprone-macro-parentheses,cppcoreguidelines-special-member-functions)
#define ZENTORQ_READY_MADE_HANDLER(Name, Base, Result)                                                                 \
    class ZENTORQSERVICE_EXPORT Name : public Base<Result> {                                                           \
    public:                                                                                                            \
        Name();                                                                                                        \
        ~Name() override;                                                                                              \
                                                                                                                       \
    protected:                                                                                                         \
        void HandleData(const QJsonValue& data) override;                                                              \
    };

// The macro only declares the constructor, the destructor and HandleData, so a handler added here
// also needs those three defined in a source file. Its text already ends with the class's closing
// semicolon, hence none after each use. A result type with a comma outside parentheses, such as a
// map, would be split into two macro arguments; give it an alias first.
ZENTORQ_READY_MADE_HANDLER(SpecificationResponseHandler, ResponseHandlerBase, std::shared_ptr<ISpecification>)
ZENTORQ_READY_MADE_HANDLER(SpecificationsResponseHandler, ResponseHandlerBase,
                           std::vector<std::shared_ptr<ISpecification>>)
ZENTORQ_READY_MADE_HANDLER(ProjectComponentResponseHandler, ResponseHandlerBase, std::shared_ptr<IProjectComponent>)
ZENTORQ_READY_MADE_HANDLER(ProjectComponentsResponseHandler, ResponseHandlerBase,
                           std::vector<std::shared_ptr<IProjectComponent>>)
ZENTORQ_READY_MADE_HANDLER(PagedProjectComponentsResponseHandler, ResponseHandlerBase,
                           IPagedData<std::vector<std::shared_ptr<IProjectComponent>>>)
ZENTORQ_READY_MADE_HANDLER(DetailedProjectComponentResponseHandler, ResponseHandlerBase,
                           std::shared_ptr<IDetailedProjectComponent>)
ZENTORQ_READY_MADE_HANDLER(ProjectComponentExistingCheckResponseHandler, ResponseHandlerBase,
                           std::shared_ptr<ProjectComponentExistingCheck>)
ZENTORQ_READY_MADE_HANDLER(LegendsResponseHandler, ResponseHandlerBase, std::vector<std::shared_ptr<ILegend>>)
ZENTORQ_READY_MADE_HANDLER(PagedLegendsResponseHandler, PyloResponseHandler,
                           IPagedData<std::vector<std::shared_ptr<ILegend>>>)
ZENTORQ_READY_MADE_HANDLER(CategoriesResponseHandler, ResponseHandlerBase, std::vector<std::shared_ptr<ICategory>>)
ZENTORQ_READY_MADE_HANDLER(CategoryMappingsResponseHandler, ResponseHandlerBase,
                           std::vector<std::shared_ptr<ICategoryMapping>>)
ZENTORQ_READY_MADE_HANDLER(CategoryPropertyResponseHandler, ResponseHandlerBase, std::shared_ptr<ICategoryProperty>)

#undef ZENTORQ_READY_MADE_HANDLER
// NOLINTEND(bugprone-macro-parentheses,cppcoreguidelines-special-member-functions)

} // namespace zentorq
