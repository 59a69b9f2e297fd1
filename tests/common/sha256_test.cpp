// SHA-256: known digests, the same digest by every way of reading a file,
// and the file chunks' digests standing for every byte.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_digest.h"
#include "common/sha256.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::testing {
namespace {

TEST(sha256, of_known_bytes) {
  EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t *>("abc"), 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// In pieces, through a descriptor or from memory, the digest is the same,
// around the piece size too; a stop ends it without one.
TEST(sha256, the_same_by_every_road) {
  scratch_dir dir("sha256_roads");
  const std::atomic<bool> go{false}, stop{true};
  for (size_t size : {size_t{0}, size_t{1}, size_t{256} << 10, (size_t{256} << 10) + 1, size_t{700000}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    const std::string whole = sha256_hex(data, size);
    EXPECT_EQ(sha256_hex(data, size, go), whole);
    const std::string path = dir.file("bytes");
    write_file(path, bytes);
    std::string error;
    EXPECT_EQ(sha256_file(path, error), whole) << error;
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    EXPECT_EQ(sha256_fd(fd, error), whole) << error;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3) << "the descriptor's offset moved";
    EXPECT_EQ(sha256_fd(fd, error, &stop), std::nullopt);
    if (size != 0) {
      EXPECT_EQ(sha256_fd(fd, error, nullptr, size - 1), sha256_hex(data, size - 1)) << "limited";
    }
    ::close(fd);
    if (size != 0) {
      EXPECT_EQ(sha256_hex(data, size, stop), std::nullopt);
    }
  }
}

// The chunks' digests are of the bytes the whole digest stands for, and a
// file matches them only while every byte, and its size, is as it was.
TEST(sha256, chunks_stand_for_every_byte) {
  scratch_dir dir("sha256_chunks");
  constexpr uint64_t chunk_size = uint64_t{64} << 10;
  for (size_t size : {size_t{0}, size_t{1}, size_t{chunk_size}, size_t{chunk_size} + 1, size_t{5} * chunk_size - 3}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 509);
    const std::string path = dir.file("bytes");
    write_file(path, bytes);
    std::string error;
    auto made = sha256_file_chunks(path, chunk_size, error, nullptr, 4);
    ASSERT_TRUE(made) << error;
    // The chunks read on several threads, the same as on one.
    auto alone = sha256_file_chunks(path, chunk_size, error);
    ASSERT_TRUE(alone) << error;
    EXPECT_EQ(alone->first, made->first);
    EXPECT_EQ(alone->second.digests, made->second.digests);
    EXPECT_EQ(made->first, sha256_hex(reinterpret_cast<const uint8_t *>(bytes.data()), size));
    const file_chunks &chunks = made->second;
    EXPECT_EQ(chunks.size, size);
    ASSERT_EQ(chunks.digests.size(), (size + chunk_size - 1) / chunk_size);
    for (size_t i = 0; i < chunks.digests.size(); ++i) {
      const std::string piece = bytes.substr(i * chunk_size, chunk_size);
      EXPECT_EQ(chunks.digests[i], sha256::of(piece.data(), piece.size())) << i;
    }
    for (unsigned threads : {1u, 3u, 16u}) EXPECT_EQ(file_matches(path, chunks, threads, error), true) << threads;

    std::vector<std::pair<std::string, std::string>> changed = {{"one byte longer", bytes + "x"}};
    if (size > 0) {
      changed.push_back({"one byte shorter", bytes.substr(0, size - 1)});
      for (size_t at : {size_t{0}, size / 2, size - 1}) {
        std::string other = bytes;
        other[at] = static_cast<char>(other[at] ^ 1);
        changed.push_back({"byte " + std::to_string(at) + " changed", other});
      }
    }
    for (const auto &[what, contents] : changed) {
      write_file(path, contents);
      EXPECT_EQ(file_matches(path, chunks, 4, error), false) << what;
    }
    file_chunks torn = chunks;
    torn.digests.push_back({});
    write_file(path, bytes);
    EXPECT_EQ(file_matches(path, torn, 4, error), false) << "a chunk too many";
  }
  std::string error;
  EXPECT_EQ(file_matches(dir.file("missing"), {}, 4, error), false) << "no chunks recorded";
  EXPECT_EQ(file_matches(dir.file("missing"), {0, chunk_size, {}}, 4, error), std::nullopt);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST(sha256, fed_in_pieces_of_any_size) {
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  const struct {
    const std::string *text;
    const char *digest;
  } known[] = {
      {&two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {&million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &k : known) {
    EXPECT_EQ(sha256::hex(sha256::of(k.text->data(), k.text->size())), k.digest);
    // Pieces that end inside, at and across block boundaries; then the same
    // object again, which finish() started afresh.
    sha256 md;
    for (int round = 0; round < 2; ++round) {
      size_t at = 0;
      for (size_t piece = 1; at < k.text->size(); piece = piece * 7 % 131 + 1) {
        const size_t n = std::min(piece, k.text->size() - at);
        md.update(k.text->data() + at, n);
        at += n;
      }
      EXPECT_EQ(sha256::hex(md.finish()), k.digest) << "round " << round;
    }
  }
  // Nothing fed after a part of a block.
  sha256 md;
  md.update("abc", 3);
  md.update(nullptr, 0);
  EXPECT_EQ(sha256::hex(md.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tessarin::testing
