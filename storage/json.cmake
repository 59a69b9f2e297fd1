# The JSON interchange format; json/ holds its parts, private to this
# library. Atomic file replacement is a library of its own so every backend
# saves through it.
if(NOT WIN32)
  # The cross build has it from the build machine (cmake/win32_header_only.cmake).
  find_package(nlohmann_json 3.10 REQUIRED)
endif()
add_library(tessarin_storage_atomic STATIC atomic_file.cpp save_target.cpp file_lock.cpp)
tessarin_headers(tessarin_storage_atomic storage)
add_library(tessarin_storage_json STATIC json/fields.cpp json/read.cpp json/write.cpp)
tessarin_headers(tessarin_storage_json storage)
# The database model and its builder live in the kernel library.
target_link_libraries(tessarin_storage_json
  PUBLIC tessarin_kernel tessarin_common tessarin_storage_atomic
  PRIVATE tessarin_storage_properties nlohmann_json::nlohmann_json)
