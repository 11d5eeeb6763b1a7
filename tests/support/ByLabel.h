#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zentorq::test {

// Names each case of a table after its row's label, so a failure names the row:
// INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(kCases), ByLabel());
struct ByLabel {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const
    {
        return std::string(info.param.label);
    }
};

} // namespace zentorq::test
