#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

// A new, empty folder "<temp>/<prefix>-XXXXXX" that the caller removes.
inline std::filesystem::path makeTempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder for " + prefix);
    return pattern;
}

// The whole content of a file; empty when it cannot be read.
inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tavrix::test
