# The SQLite project file: one per binary. sqlite/ holds its parts, private
# to this library.
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# SQLite's handles and file header, for this library and the corpus file.
add_library(tessarin_sql STATIC ${CMAKE_CURRENT_LIST_DIR}/sql/file_header.cpp ${CMAKE_CURRENT_LIST_DIR}/sql/handles.cpp)
tessarin_headers(tessarin_sql storage/sql)
target_link_libraries(tessarin_sql PUBLIC SQLite::SQLite3 PRIVATE tessarin_common)

add_library(tessarin_storage_sqlite STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/arrays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/checksums.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/packing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/save.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/schema.cpp)
tessarin_headers(tessarin_storage_sqlite storage/sqlite_db.h storage/sqlite_testing.h)
tessarin_private_headers(tessarin_storage_sqlite storage/sqlite)
target_link_libraries(tessarin_storage_sqlite
  PUBLIC tessarin_model tessarin_common tessarin_storage_atomic
  PRIVATE tessarin_sql tessarin_storage_properties tessarin_sha256 SQLite::SQLite3 PkgConfig::ZSTD)
