/*
 * Gives the harnesses a file holding the current input and a set of kernel queries to run on a
 * loaded database. The scratch path lives in two globals, set on the first write and reused
 * afterwards, so each call overwrites the previous input.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/kernel.h"

namespace tessarin::fuzz {

namespace {

std::string scratch_dir;
std::string scratch_file;

// The file goes first, since rmdir removes only an empty directory.
void remove_scratch() {
  if (!scratch_file.empty()) std::remove(scratch_file.c_str());
  if (!scratch_dir.empty()) rmdir(scratch_dir.c_str());
}

[[noreturn]] void fail(const char *what) {
  std::perror(what);
  std::abort();
}

}  // namespace

std::string write_input(const uint8_t *data, size_t size) {
  if (scratch_file.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessarin-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) fail("mkdtemp");
    scratch_dir = buf.data();
    scratch_file = scratch_dir + "/input";
    std::atexit(remove_scratch);
  }
  FILE *f = std::fopen(scratch_file.c_str(), "wb");
  if (!f) fail("fopen");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) fail("fwrite");
  // Buffered bytes may reach the disk only here, so a failed close is a failed write.
  if (std::fclose(f) != 0) fail("fclose");
  return scratch_file;
}

void probe_kernel(database &db, const uint8_t *data, size_t size) {
  // The host calls below take no database argument; they depend on this session staying open.
  kernel::session session(db, nullptr);
  std::vector<ea_t> addresses;
  for (const segment &s : db.segments) {
    addresses.push_back(s.start);
    addresses.push_back(static_cast<ea_t>(s.end() - 1));
    // An end at 4 GiB does not fit in ea_t and becomes 0.
    addresses.push_back(static_cast<ea_t>(s.end()));
  }
  for (size_t i = 0; i < db.item_count() && i < 64; ++i) addresses.push_back(db.item_ea[i]);
  for (size_t i = 0; i < db.function_count() && i < 16; ++i) {
    addresses.push_back(db.areas[i].start_ea);
    addresses.push_back(db.areas[i].end_ea);
  }
  // The input's last words: free for the fuzzer to steer without breaking the
  // text that has to load first.
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    ea_t ea;
    // Copied because the bytes may be unaligned. The first pass takes the last four bytes, and the
    // loop stops after 16 addresses.
    std::memcpy(&ea, data + size - 4 - i, 4);
    addresses.push_back(ea);
  }
  addresses.push_back(0);
  addresses.push_back(BADADDR);

  char buf[256];
  for (ea_t ea : addresses) {
    flags_t flags = get_flags_ex(ea, 0);
    ea_t end = get_item_end(ea);
    (void)flags;
    // The comparison keeps end - ea from wrapping when no later end is reported.
    get_ascii_contents(ea, end > ea ? end - ea : 0, 0, buf, sizeof buf);
    // Asks for one byte more than buf holds, to exercise the size limit.
    get_ascii_contents(ea, sizeof buf + 1, 0, buf, sizeof buf);
    xrefblk_t xb;
    xrefblk_t_first_from(&xb, ea, XREF_DATA);
  }
  // A bounded forward walk, as the plug-in walks a function.
  ea_t ea = db.item_count() ? db.item_ea.front() : 0;
  // The step limit ends the walk even if next_head stops advancing.
  for (int steps = 0; steps < 256 && ea != BADADDR; ++steps) {
    get_flags_ex(ea, 0);
    ea = next_head(ea, BADADDR);
  }
}

}  // namespace tessarin::fuzz
