// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A fresh directory for the files of one run, removed with everything in it
// when its owner goes.
#pragma once

#include <string>

namespace testbed {

class scratch_directory {
public:
    // Made in $TMPDIR, else /tmp, named after `purpose` so that one left
    // behind by a killed run tells whose it was; throws std::runtime_error.
    explicit scratch_directory(const std::string& purpose);
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

} // namespace testbed
