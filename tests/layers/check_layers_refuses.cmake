# The layer check on a small tree of its own: the includes a storage file must not make are each
# refused by name, and those it may make pass. Run by CTest with CHECK set to check_layers.cmake
# and WORK to a scratch folder.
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

function(run_check expect_failure)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${WORK}/src/local -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect_failure AND status EQUAL 0)
    message(FATAL_ERROR "the check passed a storage file that includes what it must not:\n${out}")
  endif()
  if(NOT expect_failure AND NOT status EQUAL 0)
    message(FATAL_ERROR "the check refused includes that storage may make:\n${out}")
  endif()
  string(REGEX REPLACE "[ \t]*\n[ \t]*" " " out "${out}")
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(WRITE ${WORK}/src/local/storage/fine.cpp "${allowed}")
run_check(FALSE)

foreach(line ${refused_includes})
  file(WRITE ${WORK}/src/local/storage/wrong.cpp "${allowed}${line}\n")
  run_check(TRUE)
  string(FIND "${output}" "storage/wrong.cpp: ${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the check did not name ${line}:\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
