// What the atomic save, the save target and the lock ask of the system,
// one definition per platform (*_posix.cpp, *_win32.cpp). Private to the
// atomic save's library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "storage/atomic_file.h"

namespace tessarin::storage::platform {

std::string system_error(int err);
// The name the temporaries of target begin with (atomic_file.cpp).
std::string temporary_prefix(const std::string &target);

// Where a file's name starts after its directory.
extern const char *const path_separators;

long process_id();
int create_exclusive(const std::string &path);
int open_stream_fd(const std::string &path);
int open_read_fd(const std::string &path);
int write_some(int fd, const char *p, size_t n);
int read_some(int fd, char *p, size_t n);
bool flush_to_disk(int fd);
void start_writeback(int fd);
bool close_fd(int fd);
void remove_file(const std::string &path);
void copy_mode(int fd, const std::string &target);
void lock_temporary(int fd);
std::string system_temporary_directory();
bool replace_file(const std::string &from, const std::string &to, std::string &why);
bool rename_file(const std::string &from, const std::string &to);
void sync_directory(const std::string &target);
void remove_abandoned(const std::string &target);

// A named target (neither empty nor "-") as the save will write it.
std::optional<save_target> resolve_named(const std::string &path, std::string &error);
// Whether a resolved target's file and directory let it be replaced.
bool target_replaceable(const std::string &path, const save_target &target, std::string &error);

// The lock file's holder as the waiting message names it; the PID it wrote,
// up to its line end.
std::string holder_line(const std::string &pid, const std::string &path);
std::string leading_digits(const char *buf, size_t n);

}  // namespace tessarin::storage::platform
