#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavrix::test {

// A new folder for the running test, named after the test and the run's seed
// so that parallel runs do not meet; the fixture removes it in TearDown.
inline std::filesystem::path makeTestFolder(const std::string& prefix) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      (prefix + std::to_string(unit.random_seed()) + "-" +
                                       unit.current_test_info()->name());
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace tavrix::test
