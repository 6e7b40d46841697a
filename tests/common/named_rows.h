// SPDX-License-Identifier: MIT
// A row of a case table is known by its name field: the test that runs it is
// named after it, and gtest's messages ("GetParam() = ...") print it, not the
// row's bytes. A test file brings both in with
//     using named_rows::PrintTo;
//     using named_rows::RowName;
// in the namespace of its rows, where gtest looks for a PrintTo.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace named_rows {

template <typename Row>
concept Named = requires(const Row &row)
{
    std::string(row.name);
};

// The name generator of INSTANTIATE_TEST_SUITE_P.
struct RowName {
    template <Named Row> std::string operator()(const ::testing::TestParamInfo<Row> &row) const
    {
        return row.param.name;
    }
};

template <Named Row> void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

} // namespace named_rows
