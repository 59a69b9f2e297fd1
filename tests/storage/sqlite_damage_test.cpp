#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "tests/storage/sqlite_fixture.h"

namespace tessarin::storage {
namespace {

constexpr size_t max_zero_fill_for_tests = size_t{64} << 20;

// Random damage to the encoded arrays themselves, which a flip anywhere in
// the file rarely reaches.
TEST_F(sqlite_storage, randomly_damaged_encoded_arrays_fail_cleanly_or_load_valid) {
  std::string path = file("damaged.tdb");
  save_ok(sample_database(), path);
  std::string original = read_file(path);
  std::string saved[2];
  const char *names[2] = {"items", "xrefs"};
  for (int a = 0; a < 2; ++a) saved[a] = blob(path, names[a]);

  std::mt19937 random(54321);
  int refused = 0, loaded = 0;
  for (int round = 0; round < 400; ++round) {
    int a = round % 2;
    std::string data = saved[a];
    if (round % 4 < 2) {
      // A byte changed, and perhaps the array shortened or lengthened.
      data[random() % data.size()] = static_cast<char>(random());
      if (random() % 3 == 0) data.resize(random() % (data.size() + 4), static_cast<char>(random()));
    } else {
      data.resize(random() % 40);
      for (char &ch : data) ch = static_cast<char>(random() % 4 == 0 ? random() : random() % 0x30);
    }
    write_file(path, original);
    set_blob(path, names[a], data);
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    if (db) {
      ++loaded;
    } else {
      ++refused;
      EXPECT_EQ(error.rfind(path + ": corrupt database (", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

TEST_F(sqlite_storage, truncated_and_bit_flipped_copies_fail_cleanly_or_load_valid) {
  std::string good = file("good.tdb");
  save_ok(sample_database(), good);
  std::string original = read_file(good);
  std::string path = file("damaged.tdb");

  for (size_t size : {size_t{50}, size_t{100}, size_t{4096}, original.size() / 2, original.size() - 1}) {
    SCOPED_TRACE(size);
    write_file(path, original.substr(0, size));
    load_fails(path);
  }

  // A flipped bit in a blob's payload can still make a valid database;
  // what must never happen is a crash or an invalid one reaching the host.
  // Flips land on non-zero bytes: most zeros are free space in the pages.
  std::vector<size_t> used;
  for (size_t i = 0; i < original.size(); ++i) {
    if (original[i] != 0) used.push_back(i);
  }
  std::mt19937 random(12345);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::string copy = original;
    size_t at = used[random() % used.size()];
    copy[at] = static_cast<char>(copy[at] ^ (1 << (random() % 8)));
    write_file(path, copy);
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    if (!db) {
      ++refused;
      EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    } else {
      // The checksums: what loads is what was saved.
      expect_same_database(*db, sample_database());
    }
  }
  EXPECT_GT(refused, 0);

  // A page zeroed, as a torn write or a bad sector leaves it: every page
  // in turn.
  constexpr size_t page = 4096;
  ASSERT_EQ(original.size() % page, 0u);
  for (size_t at = 0; at < original.size(); at += page) {
    SCOPED_TRACE(at / page);
    std::string copy = original;
    std::fill(copy.begin() + static_cast<ptrdiff_t>(at), copy.begin() + static_cast<ptrdiff_t>(at + page), '\0');
    write_file(path, copy);
    std::string error;
    std::optional<database> db = load_sqlite(path, error);
    if (db) expect_same_database(*db, sample_database());
  }
  // Loading wrote nothing: no journal, no WAL beside the files.
  EXPECT_EQ(listing(), (std::vector<std::string>{"damaged.tdb", "good.tdb"}));
}

// A small file that claims a huge segment is refused before anything of
// that size is allocated: the loads run in a child whose address space is
// limited to a little more than the largest file it may load.
TEST_F(sqlite_storage, a_small_file_never_makes_the_load_allocate_what_it_claims) {
  database_builder b;
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(1 << 20);
  for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random());
  b.add_segment({".text", 0x1000, bytes, true});
  // All the zero fill a file may declare, which a load must still manage.
  b.add_segment({".bss", 0x200000, std::vector<uint8_t>(max_zero_fill_for_tests, 0), false});
  std::string error;
  std::optional<database> db = b.build(error);
  ASSERT_TRUE(db) << error;
  std::string fill = file("fill.tdb");
  save_ok(*db, fill);

  struct hostile {
    const char *name;
    const char *sql;  // applied with the checksums mended
    const char *expected;
  } cases[] = {
      {"a 4 GiB segment", "UPDATE segment SET size = 4000000000 WHERE id = 0", "bytes stored, not"},
      {"4 GiB of zero fill", "UPDATE segment SET size = 4000000000, zero_fill = 4000000000 WHERE id = 0",
       "more than 64 MiB of zero fill"},
      {"zero fill in every segment",
       "WITH RECURSIVE n(x) AS (SELECT 2 UNION ALL SELECT x + 1 FROM n WHERE x < 12) "
       "INSERT INTO segment SELECT x, 'more', 268435456 * x, 67108864, 67108864, 0 FROM n",
       "more than 64 MiB of zero fill"},
      {"a huge item count", "UPDATE meta SET value = 4000000000 WHERE key = 'item_count'", "entries in"},
  };
  std::vector<std::string> paths;
  for (const auto &c : cases) {
    paths.push_back(file(std::string(c.name) + ".tdb"));
    save_ok(*db, paths.back());
    tamper(paths.back(), c.sql);
  }
  // Parts that claim more bytes than the file holds: the end cut off, and
  // the header's page count made to agree.
  std::string cut = file("cut.tdb");
  {
    std::string whole = read_file(fill);
    std::string head = whole.substr(0, 64 * 1024);
    uint32_t pages = static_cast<uint32_t>(head.size() / 4096);
    for (int i = 0; i < 4; ++i) head[28 + i] = static_cast<char>(pages >> (24 - 8 * i));
    write_file(cut, head);
  }

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer reserves terabytes of shadow memory: there, only the
    // refusals are checked.
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    std::ifstream status("/proc/self/status");
    uint64_t in_use_kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) in_use_kib = std::stoull(line.substr(7));
    }
    // Twice the zero fill and the file, and room for SQLite's cache.
    limit.rlim_cur = in_use_kib * 1024 + 2 * (max_zero_fill_for_tests + read_file(fill).size()) + (32 << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
#endif
    std::string why;
    if (!load_sqlite(fill, why)) ::_exit(11);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (load_sqlite(paths[i], why) || why.find(cases[i].expected) == std::string::npos) {
        std::fprintf(stderr, "%s\n", why.c_str());
        ::_exit(20 + static_cast<int>(i));
      }
    }
    if (load_sqlite(cut, why) || why.find("corrupt database") == std::string::npos) {
      std::fprintf(stderr, "%s\n", why.c_str());
      ::_exit(30);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit; 11: the zero fill did not load; 20+: the case that loaded or "
                                       "failed otherwise; 30: the cut file";
}

}  // namespace
}  // namespace tessarin::storage
