// The database as JSON: the interchange format read and written by the host
// (docs/database-format.md). Loading goes through database_builder, so a
// file is held to the same rules as every other producer. The fields of a
// file this host does not know travel with the database (its `foreign`
// fields), and a save writes them back.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "model/database.h"
#include "storage/atomic_file.h"

namespace tessarin::storage {

// On failure: nullopt, and error is one line naming the file and what is wrong.
std::optional<database> load_json(const std::string &path, std::string &error);

// The same from text; `name` stands for the file in messages.
std::optional<database> parse_json(const std::string &text, const std::string &name, std::string &error);

// The file's text for db, with the unknown fields a JSON load kept.
std::string format_json(const database &db);
// The same text handed to `put` in pieces of about a megabyte as it is made.
void write_json(const database &db, const std::function<void(std::string_view)> &put);

// Writes atomically: on failure the file at path is as it was. Given
// unchanged_since, refuses to replace a file that is no longer that one.
bool save_json(const database &db, const std::string &path, std::string &error,
               const file_identity *unchanged_since = nullptr);

}  // namespace tessarin::storage
