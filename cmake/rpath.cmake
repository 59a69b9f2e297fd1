# Where a program or module finds the libraries of ours it needs: the same
# search path in the build tree and installed, the installed folder first,
# then its own folder, where the build tree puts them. CMake would otherwise
# rewrite the build's path at install and pad it for that with an empty
# entry, which names the current directory: a library planted there would be
# loaded.
#
#   tessarin_rpath(<target> <installed folders>)   e.g. tessarin_rpath(tessarin "$ORIGIN/../lib/tessarin")
function(tessarin_rpath target installed)
  set(path ${installed})
  if(NOT "$ORIGIN" IN_LIST path)
    list(APPEND path "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${path}")
endfunction()
