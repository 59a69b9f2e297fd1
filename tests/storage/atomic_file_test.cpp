// Replacing a file never leaves a part of it, nor a temporary behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "storage/atomic_file.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::storage {
namespace {

using testing::age_file;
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
  // rfind with position 0 matches only at the start, so this asks whether the path begins with the
  // directory. The temporary has to be there because a rename cannot cross file systems.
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
    // The inner block ends the life of f without a commit, so its destructor has run by the time
    // the checks below look for a leftover temporary.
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
  // A directory stands at the target's name, and a file cannot be renamed onto a directory. Unlike
  // a missing permission, this stops root as well.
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
  // chmod sets the bits exactly, with no umask applied. A new file would hardly get 0604 by
  // itself: 0666 under a umask of 022 gives 0644, and under 077 it gives 0600.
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
  // A relative link is resolved from the directory that holds it, not from the working directory,
  // so this one names real.
  ASSERT_EQ(symlink("real.json", link.c_str()), 0);
  std::string error;
  ASSERT_TRUE(write_file_atomically(link, "new", error)) << error;
  EXPECT_EQ(read_file(real), "new");
  struct stat st;
  // lstat describes the link itself; stat would report a regular file whether the link survived or
  // had been replaced by one.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The outer parentheses keep the comma between the names from splitting the macro's arguments.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

// A target that is not a regular file is written as a stream: the device or
// FIFO stays what it was and nothing is created beside it.
TEST(atomic_file, streams_into_what_is_not_a_regular_file) {
  scratch_dir dir("atomic-stream");
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string to_null = dir.file("null-link");
  ASSERT_EQ(symlink("/dev/null", to_null.c_str()), 0);

  std::string got;
  // Opening a FIFO for reading blocks until a writer opens it, and the other way round, so the two
  // ends need two threads. The loop stops when read returns 0, once the writer has closed its end.
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
  });
  for (auto how : {atomic_file::writer::direct, atomic_file::writer::by_path}) {
    SCOPED_TRACE(how == atomic_file::writer::direct ? "direct" : "by path");
    for (const std::string &target : {std::string("/dev/null"), to_null}) {
      std::string error;
      atomic_file f(target, how);
      ASSERT_TRUE(f.open(error)) << error;
      EXPECT_EQ(f.temporary_path().empty(), how == atomic_file::writer::direct);
      ASSERT_TRUE(f.write(std::string_view("gone"), error)) << error;
      ASSERT_TRUE(f.commit(error)) << error;
    }
  }
  std::string error;
  EXPECT_TRUE(write_file_atomically(fifo, "through the pipe", error)) << error;
  // got is filled by the other thread with no lock, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(got, "through the pipe");

  struct stat st;
  // For root, a rename onto /dev/null would put a regular file in place of the device for the
  // whole system, hence the look at its type.
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"null-link", "pipe"}));
}

TEST(atomic_file, refuses_links_it_must_not_follow) {
  scratch_dir dir("atomic-refused-links");
  const std::string dangling = dir.file("dangling.tdb");
  // Neither the file the link names nor the directory that file would be in exists.
  ASSERT_EQ(symlink("missing/real.tdb", dangling.c_str()), 0);
  std::string error;
  EXPECT_FALSE(write_file_atomically(dangling, "x", error));
  EXPECT_NE(error.find("does not exist; not following it"), std::string::npos) << error;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"dangling.tdb"});

  // As the kernel's protected_symlinks: another user's link in a sticky
  // world-writable directory is not followed, even by root.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  const std::string shared = dir.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, 0777 becoming 0755 under 022, so chmod is needed for
  // everyone's write bits and the sticky bit.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir.file("victim");
  write_file(victim, "precious");
  const std::string planted = shared + "/out.json";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  // lchown changes the owner of the link and not of victim. The link now belongs neither to this
  // process's user nor to the directory's owner.
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(write_file_atomically(planted, "overwritten", error));
  EXPECT_NE(error.find("another user owns"), std::string::npos) << error;
  EXPECT_EQ(read_file(victim), "precious");
  // The directory's owner's link is followed.
  ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
  EXPECT_TRUE(write_file_atomically(planted, "ours", error)) << error;
  EXPECT_EQ(read_file(victim), "ours");
}

TEST(atomic_file, a_name_at_the_longest_a_directory_takes_still_saves) {
  scratch_dir dir("atomic-long-name");
  // 255 bytes is the longest name common Linux file systems take, so a temporary that merely added
  // a suffix to it could not be created.
  const std::string target = dir.file(std::string(255, 'n'));
  std::string error;
  atomic_file f(target);
  ASSERT_TRUE(f.open(error)) << error;
  EXPECT_LE(f.temporary_path().size() - dir.path().size() - 1, 255u);
  ASSERT_TRUE(f.write(std::string_view("long"), error)) << error;
  ASSERT_TRUE(f.commit(error)) << error;
  EXPECT_EQ(read_file(target), "long");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{std::string(255, 'n')});
}

// What the next save clears away is only what no writer can still own: an
// old temporary nobody holds locked. A live writer in another PID namespace
// has a PID that means nothing here, so the PID decides nothing.
TEST(atomic_file, clears_only_abandoned_temporaries) {
  scratch_dir dir("atomic-abandoned");
  const std::string target = dir.file("db.json");
  write_file(target, "old");
  const std::string abandoned = target + ".tmp-999999999-00000001";
  const std::string fresh = target + ".tmp-999999998-00000002";
  const std::string held = target + ".tmp-999999997-00000003";
  for (const std::string &name : {abandoned, fresh, held}) write_file(name, "part");
  // Two of the three are made old. So abandoned is old and unlocked and goes, fresh is unlocked
  // but new and stays, and held is old but locked and stays.
  age_file(abandoned, 3600);
  age_file(held, 3600);
  int holder = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file, not to the process, so a second open in this same
  // process still meets it. It lasts until holder is closed, which must come after the save.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::string error;
  ASSERT_TRUE(write_file_atomically(target, "new", error)) << error;
  ::close(holder);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db.json", "db.json.tmp-999999997-00000003",
                                                     "db.json.tmp-999999998-00000002"}));
}

// Another program replaced the file while the work was going on: neither
// its file nor this one's result is lost.
TEST(atomic_file, a_target_changed_since_it_was_read_is_kept_and_so_is_the_result) {
  scratch_dir dir("atomic-changed");
  const std::string target = dir.file("db.json");
  write_file(target, "as read");
  file_identity when_read = identify_file(target);
  ASSERT_TRUE(when_read.exists);
  std::string error;
  ASSERT_TRUE(write_file_atomically(target, "another program's", error)) << error;

  atomic_file f(target);
  f.expect_unchanged(when_read);
  ASSERT_TRUE(f.open(error)) << error;
  ASSERT_TRUE(f.write(std::string_view("this run's"), error)) << error;
  EXPECT_FALSE(f.commit(error));
  EXPECT_NE(error.find("changed by another program"), std::string::npos) << error;
  EXPECT_EQ(read_file(target), "another program's");
  auto entries = dir.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].rfind("db.json.kept-", 0), 0u) << entries[1];
  EXPECT_EQ(read_file(dir.file(entries[1])), "this run's");
  // The message must give the kept file's name, or the user could not tell where the result went.
  EXPECT_NE(error.find(entries[1]), std::string::npos) << error;

  // Unchanged, the expectation holds and the save goes through.
  atomic_file again(target);
  // The identity is taken afresh, since when_read still describes the file that was replaced and
  // would fail again.
  again.expect_unchanged(identify_file(target));
  EXPECT_TRUE(again.open(error) && again.write(std::string_view("next"), error) && again.commit(error)) << error;
  EXPECT_EQ(read_file(target), "next");
}

}  // namespace
}  // namespace tessarin::storage
