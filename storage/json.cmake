# The JSON interchange format; json/ holds its parts, private to this
# library. Atomic file replacement is a library of its own so every backend
# saves through it.
if(NOT WIN32)
  # The cross build has it from the build machine (cmake/win32_header_only.cmake).
  find_package(nlohmann_json 3.10 REQUIRED)
endif()
# Only the *_posix.cpp or *_win32.cpp files touch the platform.
if(WIN32)
  set(tessarin_atomic_platform atomic_file_win32.cpp save_target_win32.cpp file_lock_win32.cpp)
else()
  set(tessarin_atomic_platform atomic_file_posix.cpp save_target_posix.cpp file_lock_posix.cpp)
endif()
add_library(tessarin_storage_atomic STATIC atomic_file.cpp save_target.cpp file_lock.cpp ${tessarin_atomic_platform})
tessarin_headers(tessarin_storage_atomic storage/atomic_file.h storage/file_lock.h)
tessarin_private_headers(tessarin_storage_atomic storage/atomic_platform.h)
add_library(tessarin_storage_json STATIC json/fields.cpp json/read.cpp json/write.cpp)
tessarin_headers(tessarin_storage_json storage/json_db.h)
tessarin_private_headers(tessarin_storage_json storage/json)
# The database model and its builder are the model library.
target_link_libraries(tessarin_storage_json
  PUBLIC tessarin_model tessarin_common tessarin_storage_atomic
  PRIVATE tessarin_storage_properties nlohmann_json::nlohmann_json)
