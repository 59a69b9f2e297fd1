# The SQLite project file: one per binary.
find_package(SQLite3 REQUIRED)

add_library(tessarin_storage_sqlite STATIC ${CMAKE_CURRENT_LIST_DIR}/sqlite_db.cpp)
target_link_libraries(tessarin_storage_sqlite PUBLIC tessarin_kernel tessarin_common PRIVATE SQLite::SQLite3)
