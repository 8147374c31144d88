# The shared row runner of the end-to-end command tests, compiled once and linked into each.
add_library(ravix_e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/command_case.cpp)
target_link_libraries(ravix_e2e_support PUBLIC ravix_testsupport GTest::gtest)

add_ravix_test(e2e/test_project_commands ravix_e2e_support)
add_ravix_test(e2e/test_search_download_instance_commands ravix_e2e_support)
add_ravix_test(e2e/test_log_unit_commands ravix_e2e_support)
add_ravix_test(e2e/test_shell)
