# A module: code loaded with dlopen when the program first needs it (utils/module.hpp). It is
# written beside the program and takes every symbol of ours from the program itself, which
# exports them; only its own sources and the libraries it names go into it.
function(tessery_add_module target file)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${file}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
endfunction()

# The program `exe` exports exactly what its `modules` name (cmake/module_exports.cmake), rather
# than all its symbols: a smaller symbol table for the loader to search at every start.
function(tessery_export_for_modules exe)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${exe}-module-exports.list)
  set(files "")
  foreach(module ${ARGN})
    list(APPEND files $<TARGET_FILE:${module}>)
  endforeach()
  add_custom_command(OUTPUT ${list}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOUT=${list} "-DMODULES=$<JOIN:${files},:>"
            -P ${PROJECT_SOURCE_DIR}/cmake/module_exports.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/module_exports.cmake
    COMMENT "Listing the symbols ${exe} exports for its modules"
    VERBATIM)
  add_custom_target(${exe}_module_exports DEPENDS ${list})
  add_dependencies(${exe} ${exe}_module_exports)
  target_link_options(${exe} PRIVATE -Wl,--dynamic-list=${list})
  set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()
