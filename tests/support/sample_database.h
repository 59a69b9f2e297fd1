// Databases that exercise every field, for round trips through storage and
// for exports.
#pragma once

#include "model/database.h"

namespace tessarin::testing {

// Bytes that are not UTF-8 in names, comments and properties, or only
// UTF-8 for a format of text (which turns the others into U+FFFD).
enum class sample_text { any_bytes, utf8 };

// Segments with bytes (one with a zero-filled tail, one empty), code and
// string items including a shared tail, xrefs reported out of order,
// functions with and without comments (and an empty one), a NUL inside a
// comment and a property, a bias and properties. The project file's tests
// damage its encoding at known places: what a suite needs beyond it, it adds
// to the builder.
database_builder sample_builder(sample_text text = sample_text::any_bytes);
database sample_database(sample_text text = sample_text::any_bytes);

// The database, or an exception with the builder's reason.
database build(database_builder &b);

// An empty database, but for its settings.
database bare_database();

}  // namespace tessarin::testing
