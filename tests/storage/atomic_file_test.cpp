// Replacing a file never leaves a part of it, nor a temporary behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "storage/atomic_file.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::storage {
namespace {

using testing::read_file;
using testing::scratch_dir;
using testing::write_file;

TEST(atomic_file, writes_beside_the_target_and_renames_on_commit) {
  scratch_dir dir("atomic-commit");
  const std::string target = dir.file("db.json");
  write_file(target, "old");
  std::string error;
  atomic_file f(target);
  ASSERT_TRUE(f.open(error)) << error;
  ASSERT_TRUE(f.write(std::string_view("new "), error)) << error;
  ASSERT_TRUE(f.write(std::string_view("contents"), error)) << error;
  // Until the commit the target is untouched and the new text sits beside it.
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(f.temporary_path().rfind(dir.path() + "/", 0), 0u) << f.temporary_path();
  EXPECT_EQ(dir.entries().size(), 2u);
  ASSERT_TRUE(f.commit(error)) << error;
  EXPECT_EQ(read_file(target), "new contents");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"db.json"});
}

TEST(atomic_file, without_a_commit_nothing_changes) {
  scratch_dir dir("atomic-abandon");
  const std::string target = dir.file("db.json");
  write_file(target, "old");
  std::string error;
  {
    atomic_file f(target);
    ASSERT_TRUE(f.open(error)) << error;
    ASSERT_TRUE(f.write(std::string_view("half"), error)) << error;
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"db.json"});
}

TEST(atomic_file, failed_rename_keeps_the_target_and_removes_the_temporary) {
  scratch_dir dir("atomic-rename-fails");
  const std::string target = dir.file("taken");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  write_file(target + "/inside", "x");
  std::string error;
  EXPECT_FALSE(write_file_atomically(target, "contents", error));
  EXPECT_EQ(error.rfind(target + ": ", 0), 0u) << error;
  EXPECT_EQ(read_file(target + "/inside"), "x");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken"});
}

TEST(atomic_file, keeps_the_mode_of_the_file_it_replaces) {
  scratch_dir dir("atomic-mode");
  const std::string target = dir.file("db.json");
  write_file(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0604), 0);
  std::string error;
  ASSERT_TRUE(write_file_atomically(target, "new", error)) << error;
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(atomic_file, through_a_symbolic_link_replaces_the_file_it_names) {
  scratch_dir dir("atomic-link");
  const std::string real = dir.file("real.json");
  const std::string link = dir.file("link.json");
  write_file(real, "old");
  ASSERT_EQ(symlink("real.json", link.c_str()), 0);
  std::string error;
  ASSERT_TRUE(write_file_atomically(link, "new", error)) << error;
  EXPECT_EQ(read_file(real), "new");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

}  // namespace
}  // namespace tessarin::storage
