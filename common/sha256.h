// SHA-256, fed in pieces: the identity of a binary, and the checksums that
// tell a damaged project file from a sound one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin {

class sha256 {
 public:
  using digest = std::array<uint8_t, 32>;

  sha256();
  ~sha256();
  sha256(const sha256 &) = delete;
  sha256 &operator=(const sha256 &) = delete;

  void update(const void *data, size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // Ends this digest and starts the next.
  digest finish();

  static digest of(const void *data, size_t size);
  static std::string hex(const digest &d);

 private:
  struct context;
  context *ctx_;
};

}  // namespace tessarin
