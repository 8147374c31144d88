# The console in headless Chromium (Debian's chromium, chromium-driver and python3-selenium, which
# scripts/setup.sh installs). Screenshots of each step land in the build tree's console-shots/.
add_test(NAME console_e2e
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/console_e2e.py $<TARGET_FILE:ravix-local>
                 ${PROJECT_BINARY_DIR}/console-shots)
set_tests_properties(console_e2e PROPERTIES TIMEOUT 300)
