# Installation (cmake --install) and the Debian package (cpack -G DEB, see scripts/package.sh).

install(TARGETS ravix ravix-local RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${RAVIX_DOCS_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR})
# Where bash-completion, zsh and fish look for the completion files of packaged commands.
install(FILES ${RAVIX_DOCS_DIR}/completions/ravix
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${RAVIX_DOCS_DIR}/completions/_ravix DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${RAVIX_DOCS_DIR}/completions/ravix.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES README.md docs/local-api.md ${RAVIX_DOCS_DIR}/commands.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian wants a copyright file and a compressed changelog beside the documentation. The
# changelog's newest entry must name this version, so a version change cannot forget it.
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${changelog} newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^ravix \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not for version ${PROJECT_VERSION}")
endif()
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${changelog} ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${changelog}
  VERBATIM)
add_custom_target(ravix-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(RAVIX_PACKAGE_MAINTAINER "ravix developers <ravix@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravix)
set(CPACK_PACKAGE_VENDOR "ravix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Varno Log Service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "ravix manages log projects, log units and their indexes, searches logs,
runs data-download tasks and orders the service instance through the
OpenAPI of the Varno Log Service: one command per run, one signed HTTPS
request, the reply printed as it came. ravix-local is a local stand-in of
the service for trying and testing ravix.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RAVIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends is computed from the binaries by dpkg-shlibdeps, never written by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
