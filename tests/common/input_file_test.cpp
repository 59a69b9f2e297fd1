/*
 * Checks that opening an input tells regular files from everything else without blocking, and that
 * reads stay within the size found at the open. The first test tries each kind of directory entry
 * by name, the second lets a file grow while it is open.
 */
#include "common/input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin {
namespace {

using testing::scratch_dir;
using testing::write_file;

// What may stand at an input's name: only a regular file is opened, and
// nothing else may make the open wait (a FIFO without a writer) or the
// read go on for ever (a device).
TEST(input_file, opens_regular_files_only_and_never_waits) {
  scratch_dir dir("input-file");
  write_file(dir.file("regular"), "bytes");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
  std::filesystem::create_symlink("regular", dir.file("link"));
  std::filesystem::create_directory(dir.file("directory"));
  // A link is judged by its target: "link" opens because it leads to a regular file, "zero" is
  // refused because it leads to a device.
  const struct {
    const char *name;
    input_file::failure expected;
  } cases[] = {
      {"regular", input_file::failure::none},          {"link", input_file::failure::none},
      {"fifo", input_file::failure::not_regular},      {"zero", input_file::failure::not_regular},
      {"directory", input_file::failure::not_regular}, {"missing", input_file::failure::cannot_open},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    input_file f;
    std::string why;
    EXPECT_EQ(f.open(dir.file(c.name), why), c.expected);
    EXPECT_EQ(f.is_open(), c.expected == input_file::failure::none);
    if (c.expected == input_file::failure::not_regular) {
      EXPECT_EQ(why, "not a regular file");
    } else if (c.expected == input_file::failure::cannot_open) {
      EXPECT_EQ(why, "No such file or directory");
    }
  }
}

TEST(input_file, reads_no_further_than_its_size_when_opened) {
  scratch_dir dir("input-file-grows");
  const std::string path = dir.file("growing");
  write_file(path, "0123456789");
  input_file f;
  std::string why;
  ASSERT_EQ(f.open(path, why), input_file::failure::none) << why;
  EXPECT_EQ(f.size(), 10u);
  std::ofstream(path, std::ios::app) << "more bytes appended after the open";
  char buffer[64];
  EXPECT_EQ(f.read_fully(buffer, sizeof buffer, 0), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // From offset 7 only 10 - 7 = 3 bytes remain, although the file is longer by now. An offset at
  // or past 10 reads 0 bytes, which is not an error.
  EXPECT_EQ(f.read_fully(buffer, sizeof buffer, 7), 3);
  EXPECT_EQ(f.read_at(buffer, sizeof buffer, 10), 0);
  EXPECT_EQ(f.read_at(buffer, sizeof buffer, 1000), 0);
  // Moved, the descriptor goes with it.
  input_file g = std::move(f);
  EXPECT_FALSE(f.is_open());
  // Four bytes from offset 2 lie within the ten, so the moved object must still have both
  // descriptor and size.
  EXPECT_EQ(g.read_fully(buffer, 4, 2), 4);
}

}  // namespace
}  // namespace tessarin
