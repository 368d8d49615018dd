// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Names the rows of a table of cases.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace harness {

// Each row of a parameterised test is named after its case's `name`, so that
// a failure and --gtest_filter say which row.
struct case_name {
    template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

} // namespace harness
