// Replacing a file so that readers see either the old contents or the new,
// never a part: write a temporary file beside it, flush it to disk, rename it
// over the target. Every save goes through here. Portable to Windows
// (MoveFileEx) as well as POSIX.
//
// What a target is decides how it is written (resolve_target):
// - "-" is standard output, written as a stream, and so is a name of one of
//   this process's descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N):
//   what the descriptor is open to gets the bytes, at its own offset;
// - an existing file that is not a regular one (a device such as /dev/null,
//   a FIFO, a terminal, /dev/stdout), after following links, is opened and
//   written as a stream: no temporary, no rename;
// - a regular file, or a name that does not exist yet, is replaced through a
//   temporary in its directory; through a symbolic link, the file it names.
// A link that names nothing is refused, and so is one that another user owns
// in a sticky world-writable directory (the rule of protected_symlinks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::storage {

// Which file is at a path, to tell at a save whether it is still the one
// that was there when the work began.
struct file_identity {
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const file_identity &) const = default;
};
file_identity identify_file(const std::string &path);

struct save_target {
  std::string path;     // what gets written: links followed
  bool stream = false;  // written in place as a stream
  int descriptor = -1;  // a stream that is one of this process's open descriptors
};
// nullopt, with one line in error naming `path`, for a target that must not
// be written.
std::optional<save_target> resolve_target(const std::string &path, std::string &error);

// Whether a save could replace what is at `path`, asked before the work
// whose result it saves: a directory, a file with no write permission for
// this user (or none for anyone), and a name in a directory this user cannot
// create files in (or that does not exist) are refused. One line in error
// naming `path` when not.
bool check_replaceable(const std::string &path, std::string &error);

// The name of a file that sits beside `target` for its sake: the target's
// own name with `suffix`, cut so that the whole stays within the longest name
// a directory takes.
std::string companion_name(const std::string &target, std::string_view suffix);

class atomic_file {
 public:
  // by_path: the writer is a library that writes through its own handle (a
  // database engine) and needs a real file even when the target is a stream.
  enum class writer { direct, by_path };
  explicit atomic_file(std::string path, writer how = writer::direct);
  ~atomic_file();  // removes the temporary unless committed
  atomic_file(const atomic_file &) = delete;
  atomic_file &operator=(const atomic_file &) = delete;

  // The commit refuses to replace the target unless it is still this file;
  // the new contents are then kept beside it (NAME.kept-PID-N).
  void expect_unchanged(const file_identity &id) { expected_ = id; }
  // A file whose loss to a crash costs nothing (a cache that is checked when
  // read): the commit renames without waiting for the disk.
  void not_durable() { durable_ = false; }

  // Creates the temporary file in the target's directory (TARGET.tmp-PID-N),
  // with the mode of the file it will replace, and locks it for as long as it
  // lives. First removes the temporaries that were abandoned beside the
  // target: older than a few minutes and locked by no one.
  bool open(std::string &error);
  bool write(const void *data, size_t size, std::string &error);
  bool write(std::string_view text, std::string &error) {
    return write(text.data(), text.size(), error);
  }
  // Starts writing to disk what the temporary holds so far, without waiting,
  // so the commit's flush has less left to wait for.
  void start_flush();
  // Flushes, closes and renames the temporary over the target. On failure
  // the target is as it was and the temporary is gone.
  bool commit(std::string &error);
  // Closes and removes the temporary; the target is left alone.
  void discard();

  // writer::by_path: where the library writes between open and commit; it
  // has closed the file by the commit, which flushes what it wrote (or, for a
  // stream, copies it out).
  const std::string &temporary_path() const { return temp_path_; }

 private:
  bool open_stream(std::string &error);
  bool copy_to_stream(std::string &error);

  std::string path_;  // as given, for messages
  writer how_;
  save_target target_;
  std::optional<file_identity> expected_;
  std::string temp_path_;
  int fd_ = -1;         // the temporary, or the stream when written directly
  int stream_fd_ = -1;  // by_path over a stream: where the temporary goes
  bool committed_ = false;
  bool durable_ = true;
};

// The whole file in one go. error names the path and what went wrong.
// durable: false for a file a crash may lose (atomic_file::not_durable).
bool write_file_atomically(const std::string &path, std::string_view contents, std::string &error,
                           bool durable = true);

}  // namespace tessarin::storage
