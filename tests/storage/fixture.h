// What the storage and export tests share: a database that exercises every
// field, a field-by-field comparison, and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "tests/support/same_database.h"
#include "tests/support/files.h"

namespace tessarin::testing {

// Segments with bytes (one with a zero-filled tail, one empty), code and
// string items including a shared tail, xrefs reported out of order,
// functions with and without comments (and an empty one), non-UTF-8 text,
// a bias and properties.
database sample_database();

// An empty database, but for its settings.
database bare_database();

using tessarin::testing::expect_same_database;

class scratch_dir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string file(const std::string &name) const { return (dir_ / name).string(); }
  // Names in the directory, sorted.
  std::vector<std::string> listing() const;

  std::filesystem::path dir_;
};


}  // namespace tessarin::testing
