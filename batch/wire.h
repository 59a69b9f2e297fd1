// A binary's corpus row as a worker sends it to the batch: fixed-width
// little-endian numbers and length-prefixed text. The worker has read an
// untrusted file, so the batch decodes its bytes with every length checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corpus/corpus.h"

namespace tessarin::batch {

std::string encode_row(const corpus::binary_row &row);
// nullopt when the bytes are not one whole row.
std::optional<corpus::binary_row> decode_row(std::string_view bytes);

}  // namespace tessarin::batch
