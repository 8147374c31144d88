# Fails when the checked-in command reference differs from what the generator makes now.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${GENERATOR} ${WORK} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ravix-docgen failed with status ${status}")
endif()
file(READ ${WORK}/commands.md made)
file(READ ${CHECKED_IN} kept)
if(NOT made STREQUAL kept)
  execute_process(COMMAND diff -u ${CHECKED_IN} ${WORK}/commands.md)
  message(FATAL_ERROR "docs/commands.md is not what ravix-docgen makes from the command tree now.\n"
                      "Bring it up to date with: cmake --build <build dir> --target commands-md")
endif()
