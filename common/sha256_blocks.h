// SHA-256's compression of whole 64-byte blocks, both ways: the tests hold
// the two to each other, since a machine runs only one of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarin {

void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t blocks);
// With the CPU's SHA extensions; the portable way where it has none.
void sha256_blocks_accelerated(uint32_t state[8], const uint8_t *data, size_t blocks);
bool sha256_accelerated();

}  // namespace tessarin
