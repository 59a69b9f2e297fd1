# The cross build finds nothing of the build machine (the toolchain file
# searches only mingw's sysroot), but the stand-in host needs two header-only
# libraries from it. Each is exposed as a directory of its own, under the
# target name its package defines natively; the rest of the machine's include
# directory belongs to its own C library.
set(TESSARIN_HEADER_ONLY_ROOT /usr/include CACHE PATH
    "Directory holding the nlohmann (JSON) and CLI (CLI11) header directories")
set(header_only_dir ${PROJECT_BINARY_DIR}/header_only)
file(MAKE_DIRECTORY ${header_only_dir})
set(TESSARIN_HEADER_ONLY_FOUND TRUE)
foreach(dir nlohmann CLI)
  if(NOT EXISTS ${TESSARIN_HEADER_ONLY_ROOT}/${dir})
    message(WARNING "${TESSARIN_HEADER_ONLY_ROOT}/${dir} is missing (nlohmann-json3-dev and "
                    "libcli11-dev provide it): tessarin-host.exe is not built")
    set(TESSARIN_HEADER_ONLY_FOUND FALSE)
    return()
  endif()
  if(NOT EXISTS ${header_only_dir}/${dir})
    file(CREATE_LINK ${TESSARIN_HEADER_ONLY_ROOT}/${dir} ${header_only_dir}/${dir} SYMBOLIC)
  endif()
endforeach()

foreach(target nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${header_only_dir})
endforeach()
