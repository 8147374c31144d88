# The Debian package, made from the Release tree by scripts/package.sh (scripts/test.sh builds
# that tree before the tests run, so here it is only brought up to date) and checked unpacked.
set(RAVIX_RELEASE_DIR ${PROJECT_SOURCE_DIR}/build-release CACHE PATH "The Release tree the package test packages")
add_test(NAME package_test_package
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_package.sh ${PROJECT_SOURCE_DIR} ${RAVIX_RELEASE_DIR})
set_tests_properties(package_test_package PROPERTIES TIMEOUT 1800 RUN_SERIAL TRUE)
# Both packages installed on this machine (as root), the service run as its unit would run it,
# upgraded to from the packages of the commit before (built once, kept in the Release tree),
# removed and purged.
add_test(NAME package_test_service
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_service.sh ${PROJECT_SOURCE_DIR} ${RAVIX_RELEASE_DIR})
set_tests_properties(package_test_service PROPERTIES TIMEOUT 1800 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
