# Headers are included by their path from the source root ("kernel/kernel.h"),
# but the root itself is on no include path. Each target that owns a folder
# exposes an include root of its own in the build tree holding one link, to
# that folder; a target sees a folder's headers only when it links the
# target that owns it, so an include from the wrong layer fails to compile.
#
#   tessarin_headers(<target> <folder>)   e.g. tessarin_headers(tessarin_sdk plugin/sdk)
function(tessarin_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE" OR type STREQUAL "MODULE_LIBRARY")
    # Nothing links an executable or a module: its headers are its own.
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
