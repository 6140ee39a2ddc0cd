// The unit table over a run's life: a unit is connected at its first statement only, in the
// direct slots and in the overflow list alike, and the exit sequence leaves the table empty, so
// that a unit used again afterwards starts as a new entry on the file its variable names now.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recio/recio.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

std::string length_field(std::int32_t n) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &n, 4);  // native order
  return s;
}

std::string framed(const std::string& payload) {
  const auto n = static_cast<std::int32_t>(payload.size());
  return length_field(n) + payload + length_field(n);
}

std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class unit_table : public ::testing::Test {
 protected:
  void TearDown() override {
    recio::close_units_at_exit();
    for (const std::string& v : vars_) unsetenv(v.c_str());
  }
  // Points FORT<n> at a file of the scratch directory.
  fs::path name_unit(int n, const std::string& file) {
    const std::string var = "FORT" + std::to_string(n);
    const fs::path p = dir_ / file;
    setenv(var.c_str(), p.c_str(), 1);
    vars_.push_back(var);
    return p;
  }
  fs::path dir_ = testsupport::make_test_dir("unit_table");  // removed when the test passes
  std::vector<std::string> vars_;
};

// Units in the direct slots (3, 99) and in the overflow list, above and below them.
constexpr int units[] = {3, 99, 100, 1000, -7};

TEST_F(unit_table, a_unit_connects_once_and_is_new_again_after_the_exit_sequence) {
  for (int n : units) {
    const fs::path first = name_unit(n, "first." + std::to_string(n));
    recio::write_record(n, bytes_of("ab"), 1);
    recio::write_record(n, bytes_of("cdef"), 1);
  }
  recio::close_units_at_exit();
  for (int n : units) {
    // A second connection would have cut the file back to the second record.
    EXPECT_EQ(contents(dir_ / ("first." + std::to_string(n))), framed("ab") + framed("cdef"))
        << "unit " << n;
    name_unit(n, "second." + std::to_string(n));
    recio::write_record(n, bytes_of("gh"), 1);
  }
  recio::close_units_at_exit();
  for (int n : units) {
    EXPECT_EQ(contents(dir_ / ("first." + std::to_string(n))), framed("ab") + framed("cdef"))
        << "unit " << n;
    EXPECT_EQ(contents(dir_ / ("second." + std::to_string(n))), framed("gh")) << "unit " << n;
  }
}

TEST_F(unit_table, a_unit_read_again_after_the_exit_sequence_keeps_nothing_of_its_old_file) {
  const std::string old_file = framed("1111") + framed("2222");
  const std::string new_file = framed("3333") + framed("4444");
  std::ofstream(name_unit(1, "old"), std::ios::binary) << old_file;
  std::ofstream(dir_ / "new", std::ios::binary) << new_file;

  std::string got(4, '\0');
  auto into = [&] { return std::span(reinterpret_cast<std::byte*>(got.data()), got.size()); };
  recio::read_record(1, into(), 1);  // the second record now waits in the record buffer
  EXPECT_EQ(got, "1111");
  recio::close_units_at_exit();

  name_unit(1, "new");
  recio::read_record(1, into(), 1);
  EXPECT_EQ(got, "3333");
  recio::read_record(1, into(), 1);
  EXPECT_EQ(got, "4444");
}

}  // namespace
