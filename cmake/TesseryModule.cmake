# A module: code loaded with dlopen when the program first needs it (utils/module.hpp). It is
# written beside the program and takes every symbol of ours from the program itself, which
# exports them; only its own sources and the libraries it names go into it.
function(tessery_add_module target file)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${file}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
endfunction()
