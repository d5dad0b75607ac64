#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrin::test_support {

// The whole text of a file of tests/data. A file that cannot be opened throws an error naming
// it, so a test fails on that rather than on an empty text.
inline std::string read_test_data(std::string_view name) {
  const std::string path = std::string(KESTRIN_TESTDATA_DIR) + "/" + std::string(name);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read test data " + path + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) throw std::runtime_error("cannot read test data " + path);
  return text.str();
}

}  // namespace kestrin::test_support
