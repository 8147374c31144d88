# The layer check on a small tree of its own: the includes a storage file must not make are each
# refused by name, and those it may make pass; a search file may not include storage's private
# lookups. Run by CTest with CHECK set to check_layers.cmake and WORK to a scratch folder.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
foreach(folder local/storage local/records local/core local/api http1 orla utf8 cli expected)
  file(MAKE_DIRECTORY ${WORK}/src/${folder})
endforeach()

set(allowed "#include \"local/storage/db.h\"\n#include \"local/records/record.h\"\n#include \"local/core/failure.h\"\n#include \"orla/sign.h\"\n#include \"expected/expected.h\"\n#include <sqlite3.h>\n#include <string>\n")
set(refused_includes
    "#include \"http1/framing.h\""
    "#include \"orla/http_message.h\""
    "#include \"local/api/reply.h\""
    "#include <cli/flag.h>"
    "#include \"db_private.h\"")

# Runs the check on the tree: it must pass, or, with a text given, fail and name it.
function(run_check refusal)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${WORK}/src/local -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(refusal STREQUAL "" AND NOT status EQUAL 0)
    message(FATAL_ERROR "the check refused includes that may be made:\n${out}")
  endif()
  if(refusal STREQUAL "")
    return()
  endif()
  string(REGEX REPLACE "[ \t]*\n[ \t]*" " " out "${out}")
  string(FIND "${out}" "${refusal}" at)
  if(status EQUAL 0 OR at LESS 0)
    message(FATAL_ERROR "the check did not refuse \"${refusal}\":\n${out}")
  endif()
endfunction()

file(WRITE ${WORK}/src/local/storage/fine.cpp "${allowed}")
run_check("")

foreach(line ${refused_includes})
  file(WRITE ${WORK}/src/local/storage/wrong.cpp "${allowed}${line}\n")
  run_check("storage/wrong.cpp: ${line}")
endforeach()
file(REMOVE_RECURSE ${WORK}/src/local/storage/wrong.cpp)
file(MAKE_DIRECTORY ${WORK}/src/local/search)
file(WRITE ${WORK}/src/local/search/reads.cpp "#include \"local/storage/unit_lookups.h\"\n")
run_check("")
file(WRITE ${WORK}/src/local/search/reads.cpp "#include \"local/storage/lookups.h\"\n")
run_check("search/reads.cpp: #include \"local/storage/lookups.h\" is private to storage")
file(REMOVE_RECURSE ${WORK})
