// Small helpers of the daemon tests: fresh directories and file contents.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::node::testing {

// Removes the directories handed out, when the test program ends.
struct DirectoryCleanup {
  std::vector<std::filesystem::path> paths;
  ~DirectoryCleanup() {
    for (const auto& path : paths) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

// An empty directory of its own for the running test, under the system's temporary directory.
inline std::filesystem::path fresh_directory(const std::string& label) {
  static DirectoryCleanup cleanup;
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string("rezevav-") + (info ? info->name() : "test") + "-" + label +
                           "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  cleanup.paths.push_back(dir);
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

}  // namespace orvane::node::testing
