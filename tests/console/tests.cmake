# The console in headless Chromium (Debian's chromium, chromium-driver and python3-selenium, which
# scripts/setup.sh installs). Screenshots of each step land in the build tree's console-shots/;
# ravix runs the command lines the page offers.
add_test(NAME console_e2e
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/console_e2e.py $<TARGET_FILE:ravix-local>
                 ${PROJECT_BINARY_DIR}/console-shots $<TARGET_FILE:ravix>)
set_tests_properties(console_e2e PROPERTIES TIMEOUT 600)

# The console's pure functions (time, the address, query building, shell quoting, buckets) under
# node's own test runner (Debian's nodejs), in a zone that is not UTC and keeps summer time.
find_program(RAVIX_NODE NAMES node nodejs)
if(NOT RAVIX_NODE)
  message(FATAL_ERROR "node is missing: install nodejs (scripts/setup.sh)")
endif()
add_test(NAME console_units
         COMMAND ${RAVIX_NODE} --test time.test.mjs address.test.mjs collectors.test.mjs
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(console_units PROPERTIES ENVIRONMENT TZ=Europe/Berlin)
