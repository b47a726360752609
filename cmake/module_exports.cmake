# Writes the dynamic list of what the program exports for its modules: every dynamic symbol a
# module names, whether it defines it or not. Where the program has a symbol, the module then
# binds to the program's copy, so template statics (asio's service ids among them) stay one.
# -DNM=<nm> -DOUT=<list> -DMODULES=<file>:<file>...
string(REPLACE ":" ";" modules "${MODULES}")
set(names "")
foreach(module ${modules})
  execute_process(COMMAND ${NM} -D --format=posix ${module}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${module}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(line ${lines})
    # Undefined symbols come with the library version they were linked against ("name@VERSION").
    string(REGEX MATCH "^[^ @]+" name "${line}")
    list(APPEND names "${name}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names ";\n  " body)
set(text "{\n  ${body};\n};\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
