// The database as JSON: the interchange format read and written by the host
// (docs/database-format.md). Loading goes through database_builder, so a
// file is held to the same rules as every other producer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/database.h"

namespace tessarin::storage {

// What a load read beyond the database itself (fields this host does not
// know), so that a save writes them back.
class json_source;

struct json_database {
  database db;
  std::shared_ptr<const json_source> source;
};

// On failure: nullopt, and error is one line naming the file and what is wrong.
std::optional<json_database> load_json(const std::string &path, std::string &error);

// The same from text; `name` stands for the file in messages.
std::optional<json_database> parse_json(const std::string &text, const std::string &name,
                                        std::string &error);

// The file's text for db; source, when given, supplies the fields to keep.
std::string format_json(const database &db, const json_source *source);

// Writes atomically: on failure the file at path is as it was.
bool save_json(const database &db, const json_source *source, const std::string &path,
               std::string &error);

}  // namespace tessarin::storage
