# Headers are included by their path from the source root ("kernel/kernel.h"),
# but the root itself is on no include path. Each target that owns a folder
# exposes an include root of its own in the build tree holding one link, to
# that folder; a target sees a folder's headers only when it links the
# target that owns it, so an include from the wrong layer fails to compile.
#
#   tessarin_headers(<target> <path>...)   e.g. tessarin_headers(tessarin_sdk sdk)
#
# A path is a folder or a single header: a target whose folder also holds
# another target's private part exposes its public headers one by one.
#
#   tessarin_private_headers(<target> <path>)
#
# A folder (or a header) that only the target itself sees: its root is on the
# target's own include path and on no one else's.
function(tessarin_link_into root path)
  get_filename_component(parent ${root}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${path})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endif()
endfunction()

function(tessarin_headers target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  # Made afresh at each configure, so a link left from an earlier layout
  # shows nothing the target no longer owns (links are removed, never
  # followed).
  file(REMOVE_RECURSE ${root})
  foreach(path IN LISTS ARGN)
    tessarin_link_into(${root} ${path})
  endforeach()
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

function(tessarin_private_headers target path)
  set(root ${PROJECT_BINARY_DIR}/include/${target}.private)
  file(REMOVE_RECURSE ${root})
  tessarin_link_into(${root} ${path})
  target_include_directories(${target} PRIVATE ${root})
endfunction()
