/*
 * Starts a program as a child process and gathers what it prints, for tests that run the real
 * binary. The constructor forks and connects the child's streams; wait_for_err and finish then
 * both draw on read_some, which polls the two pipes together so that the child cannot block on one
 * while the other is read. Once both pipes are closed, finish collects the exit status a single
 * time, and the destructor calls it if nobody has.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/unprivileged.h"

namespace tessarin::testing {

const std::string &source_dir() {
  static const std::string dir = TESSARIN_SOURCE_DIR;
  return dir;
}

running_process::running_process(const std::vector<std::string> &argv, const std::string &stdin_file,
                                 const std::string &stdout_file, bool unprivileged) {
  // Project files go to a store of this test program's own unless the test
  // names one, never to the user's.
  static const scratch_dir test_store("store");
  // The static directory is made before the fork, in the parent, so that all runs of this test
  // program share it.
  const std::string store = test_store.path();
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open(stdin_file.c_str(), O_RDONLY);
    if (in < 0) _exit(127);
    int out = stdout_file.empty() ? out_pipe[1] : open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err_pipe[1], 2);
    close(in);
    // When output is captured, out is the pipe's own end, which is closed below; closing it here
    // too would close it twice.
    if (out != out_pipe[1]) close(out);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (!getenv("TESSARIN_HOME")) setenv("TESSARIN_HOME", store.c_str(), 1);
    if (unprivileged) {
      // Done after the input and output files are opened, so only the program itself is held to
      // file permissions.
      std::string why = give_up_privileges();
      if (!why.empty()) {
        why = "not run: " + why + "\n";
        [[maybe_unused]] ssize_t shown = write(2, why.data(), why.size());
        _exit(126);
      }
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or its reads would never see end of file
  // and finish would hang.
  close(out_pipe[1]);
  close(err_pipe[1]);
  fds_[0] = out_pipe[0];
  fds_[1] = err_pipe[0];
}

running_process::~running_process() {
  if (!finished_) finish();
}

bool running_process::read_some() {
  // poll skips negative descriptors, so a stream that is already closed needs no special case.
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  // An interrupted poll counts as progress, so the caller simply tries again.
  if (poll(fds, 2, -1) < 0) return true;
  std::string *sinks[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    // A closed pipe may report only POLLHUP; the read then returns 0 and the descriptor is
    // retired.
    if (fds_[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t n = read(fds_[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

bool running_process::wait_for_err(const std::string &text) {
  while (result_.err.find(text) == std::string::npos)
    if (!read_some()) return false;
  return true;
}

process_result running_process::finish() {
  // Output is drained before waiting, since a child blocked on a full pipe would never exit.
  while (read_some()) {
  }
  if (!finished_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    result_.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished_ = true;
  }
  return result_;
}

process_result run_process(const std::vector<std::string> &argv, const std::string &stdin_file,
                           const std::string &stdout_file, bool unprivileged) {
  return running_process(argv, stdin_file, stdout_file, unprivileged).finish();
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\nb" gives "a" and "b", "a\n" gives only "a", and an empty text gives no lines.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace tessarin::testing
