# Installs the build into a fresh prefix and runs the installed program
# there: it must find its kernel and its plug-in module by itself.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DSAMPLE=... -DPLUGIN_DIR=... -P install_layout.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()

# The manual page and the three shells' completions, where each looks.
foreach(installed IN ITEMS share/man/man1/tessarin.1 share/bash-completion/completions/tessarin
                           share/zsh/site-functions/_tessarin share/fish/vendor_completions.d/tessarin.fish)
  if(NOT EXISTS ${PREFIX}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
file(READ ${PREFIX}/share/man/man1/tessarin.1 page)
if(NOT page MATCHES "^\.TH TESSARIN 1" OR page MATCHES "@TESSARIN_VERSION@")
  message(FATAL_ERROR "the installed manual page is not filled in:\n${page}")
endif()

set(exe ${PREFIX}/bin/tessarin)
execute_process(COMMAND ${exe} --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^tessarin [0-9]+\\.[0-9]+")
  message(FATAL_ERROR "installed tessarin --version (${rc}): ${out}")
endif()
execute_process(COMMAND ${exe} plugins RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed tessarin plugins failed (${rc}): ${err}")
endif()
string(FIND "${out}" "module:             ${PREFIX}/${PLUGIN_DIR}/IDA_Tessarin_PlugIn.so" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed program did not take the installed module:\n${out}")
endif()

execute_process(COMMAND ${exe} run ${SAMPLE} --yes -o ${PREFIX}/sample.json
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Comments generated: 8\n")
  message(FATAL_ERROR "installed tessarin run failed (${rc}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})
