# A module: code loaded with dlopen when the program first needs it (utils/module.hpp). It takes
# every symbol of ours from the program that carries it, which exports them; only its own sources
# and the libraries it names go into it. Its bytes go into the programs that carry it through the
# object library `<target>_embedded`, which defines the utils::EmbeddedModule `<target>_embedded`.
function(tessery_add_module target file)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${file})

  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.S)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${target}> -DSYMBOL=${target}_embedded
            -DOUT=${source} -P ${PROJECT_SOURCE_DIR}/cmake/embed_module.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/embed_module.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  add_library(${target}_embedded OBJECT ${source})
endfunction()

# The program `exe` carries `modules` and exports exactly what they name
# (cmake/module_exports.cmake), rather than all its symbols: a smaller symbol table for the loader
# to search at every start.
function(tessery_carry_modules exe)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${exe}-module-exports.list)
  set(files "")
  foreach(module ${ARGN})
    list(APPEND files $<TARGET_FILE:${module}>)
    target_link_libraries(${exe} PRIVATE ${module}_embedded)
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
