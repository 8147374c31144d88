add_ravix_test(docgen/test_docgen ravix_docgen)

# docs/commands.md is checked in: it must be what ravix-docgen makes from today's command tree.
add_test(NAME docgen_commands_md_current
         COMMAND ${CMAKE_COMMAND} -DGENERATOR=$<TARGET_FILE:ravix-docgen>
                 -DCHECKED_IN=${PROJECT_SOURCE_DIR}/docs/commands.md
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/commands_md_check
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_commands_md.cmake)
