# The SQLite project file: one per binary.
find_package(SQLite3 REQUIRED)

add_library(tessarin_storage_sqlite STATIC ${CMAKE_CURRENT_LIST_DIR}/sqlite_db.cpp)
tessarin_headers(tessarin_storage_sqlite storage)
target_link_libraries(tessarin_storage_sqlite PUBLIC tessarin_kernel PRIVATE tessarin_common SQLite::SQLite3)
