// tessarin batch, search, corpus, merge and export --from over a test corpus
// made from the sample programs: several builds, a copy under a second name,
// a truncated file, a non-binary, a symlink loop, a FIFO, an unreadable file.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/text.h"
#include "corpus/corpus.h"
#include "tests/support/corpus_file.h"
#include "tests/support/corpus_calls.h"
#include "tests/support/process.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;

// Drives the tessarin executable as a child process over a small corpus directory, then checks the
// resulting database through corpus::reader, raw SQLite queries and the program's own output.
// Tests of the Batch fixture start from a directory filled by make_corpus, build databases with
// batch() and compare them as text from dump(). The full-text index is checked apart from the
// rows: index_of() reads its state, and cut_index() removes entries to imitate an interrupted run.
// The Corpus tests mostly use corpus::writer directly or hand over files that must be refused.
// Expected totals are computed from the length of the list below.
const char *const builds[] = {"elf64_O0_nopie", "elf64_O2_pie", "elf64_O2_pie.stripped", "pe32_O2.exe",
                              "pe64_O0.exe.stripped", "pe32_O0.exe"};

std::string sample(const std::string &name) { return std::string(TESSARIN_SAMPLE_DIR) + "/" + name; }

process_result tessarin(std::vector<std::string> args) {
  args.insert(args.begin(), TESSARIN_EXE);
  return run_process(args);
}

// The test corpus, in dir/corpus.
void make_corpus(const scratch_dir &dir) {
  const std::string root = dir.file("corpus");
  fs::create_directories(root + "/more");
  for (const char *b : builds) fs::copy_file(sample(b), root + "/" + b);
  // Same bytes as elf64_O2_pie, hence the same sha256: the corpus must hold one binary with two
  // paths, not two binaries.
  fs::copy_file(sample("elf64_O2_pie"), root + "/more/second_name");
  // The first 200 bytes still begin like an ELF file, so the batch takes it for a binary and
  // records a refusal, where readme.txt gets no row at all.
  std::string elf = read_file(sample("elf64_O0_nopie"));
  write_file(root + "/truncated", elf.substr(0, 200));
  write_file(root + "/readme.txt", "not a binary\n");
  // A relative link resolves from the directory that holds it, so this one leads from more/ back
  // to the corpus root; a walk that followed it without a check would go round.
  fs::create_symlink("..", root + "/more/loop");
  // Opening a FIFO for reading blocks until a writer comes, so a batch that tried to read this one
  // would hang. A failed ASSERT leaves only this function, but a fatal failure during SetUp also
  // keeps the test body from running.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  fs::copy_file(sample("pe64_O2.exe"), root + "/unreadable.exe");
  // Permission bits do not stop root, so this file is analysed when the tests run as root and not
  // otherwise. Totals that depend on it check geteuid().
  fs::permissions(root + "/unreadable.exe", fs::perms::none);
}

// Every row of a corpus but the timings, in a stable order.
std::string dump(const std::string &path) {
  std::ostringstream out;
  auto in = open_reader(path);
  for_each_binary(*in, [&](const corpus::binary_row &b, const std::vector<std::string> &paths) {
    out << b.sha256 << ' ' << b.format << ' ' << b.architecture << ' ' << b.size << ' '
        << (b.status == corpus::binary_status::done ? "done" : "refused:" + b.reason) << ' ' << b.image_base << '\n';
    for (const std::string &p : paths) out << "  path " << p << '\n';
    for (const corpus::function_row &f : b.functions) {
      out << "  " << std::hex << f.address << std::dec << ' ' << f.size << ' ' << f.name << ' '
          << f.comment.value_or("(none)") << '\n';
      for (const std::string &s : f.strings) out << "    string " << s << '\n';
    }
  });
  return out.str();
}

// The exit status is left to the caller to check. An existing database may be passed as `corpus`,
// in which case the batch adds to it; the resume and growth tests rely on that.
process_result batch(const scratch_dir &dir, const std::string &corpus, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"batch", dir.file("corpus"), "-o", corpus};
  args.insert(args.end(), more.begin(), more.end());
  return tessarin(args);
}

class batch_run : public ::testing::Test {
 protected:
  void SetUp() override { make_corpus(dir_); }
  scratch_dir dir_{"batch"};
};

TEST_F(batch_run, rows_match_the_single_binary_run_function_for_function) {
  auto r = batch(dir_, dir_.file("c.db"), {"--jobs", "3"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;  // the summary, nothing else
  EXPECT_FALSE(fs::exists(dir_.file("corpus/elf64_O0_nopie.tdb"))) << "a project file beside a binary";

  for (const char *b : builds) {
    SCOPED_TRACE(b);
    std::string alone = dir_.file(std::string(b) + ".tdb");
    ASSERT_EQ(tessarin({"run", sample(b), "--yes", "-o", alone}).exit_status, 0);
    for (const char *format : {"json", "idapython"}) {
      auto expected = tessarin({"export", alone, "--format", format, "--all"});
      auto got = tessarin({"export", "--from", dir_.file("c.db"), "--binary", dir_.file("corpus/") + b, "--format",
                           format, "--all"});
      ASSERT_EQ(got.exit_status, 0) << got.err;
      EXPECT_EQ(got.out, expected.out) << format;
    }
  }

  auto in = open_reader(dir_.file("c.db"));
  auto copy = binary_of(*in, dir_.file("corpus/more/second_name"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->sha256, binary_of(*in, dir_.file("corpus/elf64_O2_pie"))->sha256);
  must ok;
  auto refused = ok(in->refusals(ok.error));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].path, dir_.file("corpus/truncated"));
  EXPECT_NE(refused[0].reason.find("truncated"), std::string::npos) << refused[0].reason;
  // Root reads the unreadable file; anyone else counts it.
  corpus::totals t = totals_of(*in);
  EXPECT_EQ(t.binaries, std::size(builds) + 1 + (::geteuid() == 0 ? 1 : 0));
  EXPECT_EQ(t.paths, t.binaries + 1);

  auto report = tessarin({"corpus", dir_.file("c.db")});
  ASSERT_EQ(report.exit_status, 0);
  EXPECT_NE(report.out.find(dir_.file("corpus/truncated") + ": truncated"), std::string::npos) << report.out;
}

// Each slice of a universal file is a binary of its own, keyed by its bytes:
// the thin program it was made from is the same binary.
TEST(batch_universal, each_slice_is_a_binary_the_same_as_its_thin_copy) {
  scratch_dir dir("batch-universal");
  fs::create_directories(dir.file("in"));
  fs::copy_file(sample("macho_universal"), dir.file("in/both"));
  fs::copy_file(sample("macho_program_arm64"), dir.file("in/arm64"));
  const process_result r = tessarin({"batch", dir.file("in"), "-o", dir.file("c.db")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto in = open_reader(dir.file("c.db"));
  auto arm = binary_of(*in, dir.file("in/both") + " (arm64)"), x86 = binary_of(*in, dir.file("in/both") + " (x86_64)");
  ASSERT_TRUE(arm);
  ASSERT_TRUE(x86);
  auto thin = binary_of(*in, dir.file("in/arm64"));
  ASSERT_TRUE(thin);
  EXPECT_EQ(arm->sha256, thin->sha256);
  EXPECT_EQ(totals_of(*in).binaries, 2u);
  for (const auto &b : {*arm, *x86}) {
    SCOPED_TRACE(b.architecture);
    EXPECT_EQ(b.status, corpus::binary_status::done);
    bool commented = false;
    for (const corpus::function_row &f : b.functions)
      commented = commented || (f.name == "_helper" && f.comment == "<\"helper: called with a number\">");
    EXPECT_TRUE(commented);
  }
  EXPECT_NE(arm->architecture, x86->architecture);
}

TEST_F(batch_run, a_killed_batch_rerun_ends_as_one_uninterrupted_run) {
  ASSERT_EQ(batch(dir_, dir_.file("whole.db")).exit_status, 0);

  // One worker at a time, killed after the third binary's line.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::string c = dir_.file("killed.db"), root = dir_.file("corpus");
    ::execl(TESSARIN_EXE, TESSARIN_EXE, "batch", root.c_str(), "-o", c.c_str(), "--jobs", "1", "--jsonl", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  int lines = 0;
  char ch;
  while (lines < 3 && ::read(out[0], &ch, 1) == 1) lines += ch == '\n';
  ::kill(pid, SIGKILL);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(lines, 3);
  std::string partial = dump(dir_.file("killed.db"));
  EXPECT_NE(partial, dump(dir_.file("whole.db")));

  auto rerun = batch(dir_, dir_.file("killed.db"), {"--jsonl"});
  ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
  EXPECT_NE(rerun.out.find("\"status\":\"known\""), std::string::npos) << "nothing was resumed";
  EXPECT_EQ(dump(dir_.file("killed.db")), dump(dir_.file("whole.db")));
  EXPECT_TRUE(index_of(dir_.file("killed.db")).complete());
}

TEST_F(batch_run, an_index_left_short_is_completed_by_the_next_batch_or_search) {
  ASSERT_EQ(batch(dir_, dir_.file("whole.db")).exit_status, 0);
  const index_state whole = index_of(dir_.file("whole.db"));
  ASSERT_TRUE(whole.complete());
  ASSERT_GT(whole.last, 10);
  const std::vector<std::string> queries = {"\"opening the archive\"", "name:one_string", "sub"};
  auto search = [&](const std::string &corpus, const std::string &query) {
    auto r = tessarin({"search", corpus, query, "--fts", "--limit", "0", "--format", "csv"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  };
  std::vector<std::string> expected;
  for (const std::string &q : queries) expected.push_back(search(dir_.file("whole.db"), q));
  ASSERT_GT(split_lines(expected[0]).size(), 1u);

  // Killed in a first batch (nothing indexed) and in a later one (the rows
  // of earlier batches indexed); completed by a batch or by a search.
  for (int64_t mark : {int64_t{0}, whole.last / 2}) {
    for (const char *by : {"batch", "search"}) {
      SCOPED_TRACE(std::string("mark ") + std::to_string(mark) + ", completed by " + by);
      const std::string c = dir_.file("short.db");
      fs::remove(c);
      fs::copy_file(dir_.file("whole.db"), c);
      cut_index(c, mark);
      ASSERT_EQ(index_of(c).mark, mark);
      ASSERT_FALSE(index_of(c).intact) << "the cut left the index whole";
      if (std::string(by) == "batch") {
        ASSERT_EQ(batch(dir_, c).exit_status, 0);
      }
      for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(search(c, queries[i]), expected[i]) << queries[i];
      EXPECT_TRUE(index_of(c).complete());
      EXPECT_EQ(dump(c), dump(dir_.file("whole.db")));
    }
  }

  // A search that cannot complete it says so rather than miss rows.
  if (::geteuid() == 0) {
    const std::string c = dir_.file("short.db");
    fs::remove(c);
    fs::copy_file(dir_.file("whole.db"), c);
    cut_index(c, 0);
    fs::permissions(c, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir_.path(), fs::perms::others_all, fs::perm_options::add);
    auto r = run_process({TESSARIN_EXE, "search", c, "archive"}, "/dev/null", "", true);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("interrupted batch"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(index_of(c).mark, 0);
  }
}

TEST_F(batch_run, a_grown_directory_batched_again_indexes_its_new_rows_with_the_old) {
  ASSERT_EQ(batch(dir_, dir_.file("whole.db")).exit_status, 0);
  ASSERT_EQ(batch(dir_, dir_.file("grown.db"), {"--shard", "0/2"}).exit_status, 0);
  ASSERT_GT(index_of(dir_.file("grown.db")).mark, 0);
  ASSERT_EQ(batch(dir_, dir_.file("grown.db")).exit_status, 0);
  EXPECT_EQ(dump(dir_.file("grown.db")), dump(dir_.file("whole.db")));
  EXPECT_TRUE(index_of(dir_.file("grown.db")).complete());
  auto a = tessarin({"search", dir_.file("grown.db"), "archive OR name:one_string", "--fts", "--limit", "0"});
  auto b = tessarin({"search", dir_.file("whole.db"), "archive OR name:one_string", "--fts", "--limit", "0"});
  EXPECT_EQ(a.exit_status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
}

TEST_F(batch_run, merged_shards_equal_the_unsharded_batch) {
  ASSERT_EQ(batch(dir_, dir_.file("whole.db")).exit_status, 0);
  std::vector<std::string> merge = {"merge"};
  uint64_t binaries = 0;
  for (int k = 0; k < 3; ++k) {
    std::string shard = dir_.file("shard" + std::to_string(k) + ".db");
    ASSERT_EQ(batch(dir_, shard, {"--shard", std::to_string(k) + "/3"}).exit_status, 0);
    binaries += totals_of(*open_reader(shard)).binaries;
    merge.push_back(shard);
  }
  merge.insert(merge.end(), {"-o", dir_.file("merged.db")});
  auto r = tessarin(merge);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(dump(dir_.file("merged.db")), dump(dir_.file("whole.db")));
  EXPECT_TRUE(index_of(dir_.file("merged.db")).complete());
  // A copy may fall in another shard than its original; nothing else is in two.
  EXPECT_LE(binaries, totals_of(*open_reader(dir_.file("whole.db"))).binaries + 1);
  // Merging again changes nothing.
  ASSERT_EQ(tessarin(merge).exit_status, 0);
  EXPECT_EQ(dump(dir_.file("merged.db")), dump(dir_.file("whole.db")));
}

TEST_F(batch_run, search_finds_what_was_put_in) {
  ASSERT_EQ(batch(dir_, dir_.file("c.db")).exit_status, 0);
  auto r = tessarin({"search", dir_.file("c.db"), "opening the archive", "--format", "csv", "--limit", "0"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "path,sha256,address,function,comment,strings\r");  // CSV lines end in CRLF
  // The string is in every build; each hit's comment holds it.
  std::set<std::string> binaries;
  bool made_up_name = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("opening the archive"), std::string::npos) << lines[i];
    binaries.insert(lines[i].substr(0, lines[i].find(',')));
    made_up_name |= lines[i].find(",sub_") != std::string::npos;
  }
  EXPECT_EQ(binaries.size(), std::size(builds) + (::geteuid() == 0 ? 1 : 0));  // root reads unreadable.exe
  // A function of a stripped build, named by the analysis: its comment is found all the same.
  EXPECT_TRUE(made_up_name);

  auto by_name = tessarin({"search", dir_.file("c.db"), "name:one_string", "--fts", "--format", "json"});
  ASSERT_EQ(by_name.exit_status, 0) << by_name.err;
  EXPECT_NE(by_name.out.find("\"function\": \"one_string\""), std::string::npos) << by_name.out;

  auto stable = tessarin({"search", dir_.file("c.db"), "--limit", "0"});
  EXPECT_EQ(stable.out, tessarin({"search", dir_.file("c.db"), "--limit", "0"}).out);
  EXPECT_GT(split_lines(stable.out).size(), 20u);

  auto malformed = tessarin({"search", dir_.file("c.db"), "\"unclosed", "--fts"});
  EXPECT_EQ(malformed.exit_status, 2);
  EXPECT_EQ(split_lines(malformed.err).size(), 1u) << malformed.err;
  EXPECT_TRUE(malformed.out.empty());
}

TEST_F(batch_run, search_says_what_the_limit_left_out_and_exits_1_when_nothing_matches) {
  ASSERT_EQ(batch(dir_, dir_.file("c.db")).exit_status, 0);
  const std::string c = dir_.file("c.db");
  auto all = tessarin({"search", c, "archive", "--limit", "0"});
  ASSERT_EQ(all.exit_status, 0) << all.err;
  const size_t total = split_lines(all.out).size();
  ASSERT_GT(total, 3u);
  EXPECT_EQ(all.err, "");
  const struct {
    std::string limit;
    std::string said;  // on standard error; empty: nothing
  } cases[] = {
      {"1", counted(total - 1, "more hit", "more hits") + " beyond --limit 1 (" + std::to_string(total) + " in all)"},
      {std::to_string(total - 1), "1 more hit beyond --limit " + std::to_string(total - 1)},
      {std::to_string(total), ""},
      {"0", ""},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE("--limit " + k.limit);
    auto r = tessarin({"search", c, "archive", "--limit", k.limit});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (k.said.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find(k.said), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("--limit 0"), std::string::npos) << r.err;  // how to see them
    }
  }
  // As grep: 1 and nothing printed when nothing matches, whatever the format.
  for (const char *format : {"table", "json", "csv"}) {
    auto none = tessarin({"search", c, "no function says this", "--format", format});
    EXPECT_EQ(none.exit_status, 1) << format;
    EXPECT_EQ(none.err, "") << format;
  }
  // Literal text that FTS5 would refuse; a malformed FTS5 query gets one line on quoting.
  EXPECT_EQ(tessarin({"search", c, "archive\\", "--sort", "path"}).exit_status, 1);
  auto fts = tessarin({"search", c, "opening:the", "--fts"});
  EXPECT_EQ(fts.exit_status, 2);
  EXPECT_EQ(split_lines(fts.err).size(), 1u) << fts.err;
  EXPECT_NE(fts.err.find("double quotes"), std::string::npos) << fts.err;
}

TEST_F(batch_run, what_search_prints_is_what_export_takes_back) {
  ASSERT_EQ(batch(dir_, dir_.file("c.db")).exit_status, 0);
  const std::string c = dir_.file("c.db");
  auto hit = tessarin({"search", c, "opening the archive", "--sort", "path", "--limit", "1"});
  ASSERT_EQ(hit.exit_status, 0) << hit.err;
  // path, a 12-digit SHA-256, ...
  std::istringstream line(hit.out);
  std::string path, short_sha;
  line >> path >> short_sha;
  ASSERT_EQ(short_sha.size(), 12u) << hit.out;
  auto whole = tessarin({"export", "--from", c, "--binary", path, "--format", "csv"});
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  std::string upper = short_sha;
  for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string relative = fs::relative(path, dir_.path()).string();
  const std::vector<std::vector<std::string>> ways = {
      {"export", "--from", c, "--binary", short_sha, "--format", "csv"},
      {"export", "--from", c, "--binary", upper, "--format", "csv"},
      {"export", "--from", c, "--binary", short_sha.substr(0, 8), "--format", "csv"},
  };
  for (const auto &args : ways) {
    auto r = tessarin(args);
    EXPECT_EQ(r.exit_status, 0) << args[4] << ": " << r.err;
    EXPECT_EQ(r.out, whole.out) << args[4];
  }
  // A path relative to where the user stands.
  auto from_dir = run_process({"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir_.path(), TESSARIN_EXE,
                               "export", "--from", c, "--binary", relative, "--format", "csv"});
  EXPECT_EQ(from_dir.exit_status, 0) << relative << ": " << from_dir.err;
  EXPECT_EQ(from_dir.out, whole.out);
  // A prefix of several binaries' digests names none, and says so.
  std::map<char, int> first_digits;
  for_each_binary(*open_reader(c),
                  [&](const corpus::binary_row &b, const std::vector<std::string> &) { ++first_digits[b.sha256[0]]; });
  auto shared = std::find_if(first_digits.begin(), first_digits.end(), [](auto &e) { return e.second > 1; });
  if (shared != first_digits.end()) {
    auto r = tessarin({"export", "--from", c, "--binary", std::string(1, shared->first), "--format", "csv"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(std::to_string(shared->second) + " binaries"), std::string::npos) << r.err;
  }
}

TEST_F(batch_run, corpus_lists_refused_and_unreadable_files_and_counts_in_words) {
  // Subject to permissions, as root is not: unreadable.exe cannot be read.
  auto first = run_process({TESSARIN_EXE, "batch", dir_.file("corpus"), "-o", dir_.file("c.db")}, "/dev/null", "", true);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  // The copy under a second name is the same file met twice, not a file of the corpus before.
  EXPECT_NE(first.err.find(" 0 already in the corpus, 1 the same file twice, 1 refused, 1 unreadable"),
            std::string::npos)
      << first.err;
  auto again = run_process({TESSARIN_EXE, "batch", dir_.file("corpus"), "-o", dir_.file("c.db")}, "/dev/null", "", true);
  EXPECT_NE(again.err.find(" 8 already in the corpus, 0 refused, 1 unreadable"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("the same file twice"), std::string::npos) << again.err;
  auto listed = tessarin({"corpus", dir_.file("c.db")});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("refused:\n  " + dir_.file("corpus/truncated") + ": "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("unreadable:\n  " + dir_.file("corpus/unreadable.exe") + ": cannot read: Permission denied\n"),
            std::string::npos)
      << listed.out;
  // Read at last, it leaves the list.
  ASSERT_EQ(batch(dir_, dir_.file("c.db")).exit_status, 0);
  EXPECT_EQ(tessarin({"corpus", dir_.file("c.db")}).out.find("unreadable:"), std::string::npos);

  // In JSON lines, the copy is known "again", and nothing else is.
  auto jsonl = tessarin({"batch", dir_.file("corpus"), "-o", dir_.file("fresh.db"), "--jsonl"});
  size_t twice = 0;
  for (const std::string &l : split_lines(jsonl.out)) twice += l.find("\"again\":true") != std::string::npos;
  EXPECT_EQ(twice, 1u) << jsonl.out;

  // One of each: the words in the singular.
  ASSERT_EQ(tessarin({"batch", sample("elf64_O0_nopie"), "-o", dir_.file("one.db")}).exit_status, 0);
  auto one = tessarin({"corpus", dir_.file("one.db")});
  EXPECT_EQ(one.out.rfind("1 binary (1 done, 0 refused) under 1 path, ", 0), 0u) << one.out;
}

// An ar archive of the given members, as GNU ar writes one whose names fit
// in its headers.
std::string archive_of(const std::vector<std::pair<std::string, std::string>> &members) {
  std::string out = "!<arch>\n";
  for (const auto &[name, bytes] : members) {
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "0", "0", "0",
                  "644", bytes.size());
    out.append(header, 60);
    out += bytes;
    if (bytes.size() & 1) out += '\n';
  }
  return out;
}

TEST(batch_archives, each_member_is_a_binary_keyed_by_its_content) {
  scratch_dir dir{"batch_archive"};
  const std::string root = dir.file("libs");
  fs::create_directories(root);
  const std::string pic = read_file(sample("object_gcc64_pic.o"));
  const std::string nopic = read_file(sample("object_gcc64_nopic.o"));
  // Two members of one name, as `ar q` leaves them, and one that is no
  // object; the first is also a file of its own beside the library.
  write_file(root + "/libsample.a",
             archive_of({{"sample.o", pic}, {"sample.o", nopic}, {"notes.txt", "not an object\n"}}));
  write_file(root + "/sample.o", pic);
  auto r = tessarin({"batch", root, "-o", dir.file("c.db")});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  auto in = open_reader(dir.file("c.db"));
  auto first = binary_of(*in, root + "/libsample.a(sample.o)");
  auto second = binary_of(*in, root + "/libsample.a(sample.o#2)");
  auto alone = binary_of(*in, root + "/sample.o");
  ASSERT_TRUE(first && second && alone);
  EXPECT_EQ(first->sha256, alone->sha256);  // a member is the object it was made from
  EXPECT_NE(first->sha256, second->sha256);
  // The text member is none, and the library no row of its own.
  EXPECT_EQ(totals_of(*in).binaries, 2u);
  EXPECT_EQ(totals_of(*in).paths, 3u);

  // Each member's functions and comments are those of the object alone.
  const std::pair<const char *, const char *> members[] = {{"libsample.a(sample.o)", "object_gcc64_pic.o"},
                                                           {"libsample.a(sample.o#2)", "object_gcc64_nopic.o"}};
  for (const auto &[member, object] : members) {
    SCOPED_TRACE(member);
    const std::string project = dir.file(std::string(object) + ".tdb");
    ASSERT_EQ(tessarin({"run", sample(object), "--yes", "-o", project}).exit_status, 0);
    auto expected = tessarin({"export", project, "--format", "idapython", "--all"});
    auto got = tessarin({"export", "--from", dir.file("c.db"), "--binary", root + "/" + member, "--format",
                         "idapython", "--all"});
    ASSERT_EQ(got.exit_status, 0) << got.err;
    // All but the first line, which names the source.
    EXPECT_EQ(got.out.substr(got.out.find('\n')), expected.out.substr(expected.out.find('\n')));
    EXPECT_NE(got.out.find("config: reading %s"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessarin::testing
