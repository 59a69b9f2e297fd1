// The tables earlier versions of the program wrote to their project files,
// frozen as those versions' saves made them: the loader must keep telling
// them from the current tables, and these copies must not follow its own.
#pragma once

namespace tessarin::testing {

// Versions 2 and 3: parts always as they are, without their size.
inline constexpr const char *version_3_schema_sql = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);
CREATE TABLE property (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE segment (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  start INTEGER NOT NULL,
  size INTEGER NOT NULL,
  zero_fill INTEGER NOT NULL,
  executable INTEGER NOT NULL
);
CREATE TABLE function (
  id INTEGER PRIMARY KEY,
  start_ea INTEGER NOT NULL,
  end_ea INTEGER NOT NULL,
  name TEXT NOT NULL,
  comment TEXT,
  repeatable_comment TEXT
);
CREATE TABLE array_part (
  name TEXT NOT NULL,
  part INTEGER NOT NULL,
  data BLOB NOT NULL,
  digest BLOB NOT NULL,
  PRIMARY KEY (name, part)
);
)sql";

// Version 1: no zero fill, no digests.
inline constexpr const char *version_1_schema_sql = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);
CREATE TABLE property (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE segment (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  start INTEGER NOT NULL,
  size INTEGER NOT NULL,
  executable INTEGER NOT NULL
);
CREATE TABLE function (
  id INTEGER PRIMARY KEY,
  start_ea INTEGER NOT NULL,
  end_ea INTEGER NOT NULL,
  name TEXT NOT NULL,
  comment TEXT,
  repeatable_comment TEXT
);
CREATE TABLE array_part (
  name TEXT NOT NULL,
  part INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (name, part)
);
)sql";

}  // namespace tessarin::testing
