/*
 * Checks the upload policy record, which holds a host, an object key and a list of name and value
 * pairs, without any server or parser. Each test fills a fresh policy through its setters and
 * reads it back through its getters, so no state passes between tests. The setters only append
 * form fields: they neither sort nor merge them. Copying must leave two independent records, and
 * the data members stay public in a fixed order.
 */
#include "ZentOrqStoreService/PyloUploadPolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using zentorq::PyloUploadPolicy;
using Fields = PyloUploadPolicy::FormParameters;

TEST(PyloUploadPolicy, StartsEmpty)
{
    const PyloUploadPolicy policy;
    EXPECT_EQ(policy.Host(), L"");
    EXPECT_EQ(policy.ObjectKey(), L"");
    EXPECT_TRUE(policy.GetFormParameters().empty());
}

TEST(PyloUploadPolicy, KeepsFieldsInOrderWithDuplicatesAndEmptyTexts)
{
    PyloUploadPolicy policy;
    policy.SetFormParameter(L"b", L"1");
    // Four calls must leave four pairs in call order: "b" twice, not overwritten, and both the
    // empty value and the empty name kept.
    policy.SetFormParameter(L"a", L"");
    policy.SetFormParameter(L"b", L"2");
    policy.SetFormParameter(L"", L"x");
    EXPECT_EQ(policy.GetFormParameters(), (Fields{{L"b", L"1"}, {L"a", L""}, {L"b", L"2"}, {L"", L"x"}}));
}

TEST(PyloUploadPolicy, CopiesAreDeepAndReturnedFieldsAreCopies)
{
    PyloUploadPolicy policy;
    policy.SetHost(L"h");
    policy.SetObjectKey(L"k");
    policy.SetFormParameter(L"n", L"v");

    Fields fields = policy.GetFormParameters();
    // Clearing the returned list must not reach the policy, which still has its "n" field in the
    // checks below.
    fields.clear();
    PyloUploadPolicy copy(policy);
    copy.SetHost(L"other");
    copy.SetFormParameter(L"m", L"w");
    PyloUploadPolicy assigned;
    // The target starts with a field of its own, so an assignment that appended instead of
    // replacing would leave "old" beside "n".
    assigned.SetFormParameter(L"old", L"x");
    assigned = policy;

    for (const PyloUploadPolicy* p : {&policy, &assigned}) {
        EXPECT_EQ(p->Host(), L"h");
        EXPECT_EQ(p->ObjectKey(), L"k");
        EXPECT_EQ(p->GetFormParameters(), (Fields{{L"n", L"v"}}));
    }
    EXPECT_EQ(copy.GetFormParameters(), (Fields{{L"n", L"v"}, {L"m", L"w"}}));
}

TEST(PyloUploadPolicy, SelfAssignmentAndSameHostLeaveItUnchanged)
{
    PyloUploadPolicy policy;
    policy.SetHost(L"h");
    policy.SetObjectKey(L"k");
    policy.SetFormParameter(L"n", L"v");
    PyloUploadPolicy& alias = policy;
    policy = alias;
    policy.SetHost(L"h");
    EXPECT_EQ(policy.Host(), L"h");
    EXPECT_EQ(policy.ObjectKey(), L"k");
    EXPECT_EQ(policy.GetFormParameters(), (Fields{{L"n", L"v"}}));
}

// A plain record: callers may read and write its members directly, which
// stand in the order host, object key, form fields.
TEST(PyloUploadPolicy, MembersArePublicInTheirOrder)
{
    const auto policy = std::make_shared<PyloUploadPolicy>();
    policy->SetHost(L"h");
    policy->SetObjectKey(L"k");
    policy->SetFormParameter(L"a", L"1");
    EXPECT_EQ(policy->m_host, L"h");
    EXPECT_EQ(policy->m_objectKey, L"k");
    EXPECT_EQ(policy->m_formParameters, (Fields{{L"a", L"1"}}));
    policy->m_host = L"other";
    EXPECT_EQ(policy->Host(), L"other");
    // std::less gives a total order over pointers even where the built-in < leaves the result
    // unspecified.
    const std::less<const void*> before;
    EXPECT_TRUE(before(&policy->m_host, &policy->m_objectKey));
    EXPECT_TRUE(before(&policy->m_objectKey, &policy->m_formParameters));
}
