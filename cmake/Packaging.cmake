# Installation (cmake --install) and the Debian packages (cpack -G DEB, see scripts/package.sh): one
# build makes two packages, `ravix` (the client, its pages and completion) and `ravix-local` (the
# server, its page, its systemd unit and configuration). The client never pulls in the server.

install(TARGETS ravix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(TARGETS ravix-local RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(DIRECTORY ${RAVIX_DOCS_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT client
        PATTERN ravix-local.1* EXCLUDE)
install(DIRECTORY ${RAVIX_DOCS_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT server
        FILES_MATCHING PATTERN ravix-local.1*)
# Where bash-completion, zsh and fish look for the completion files of packaged commands.
install(FILES ${RAVIX_DOCS_DIR}/completions/ravix
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT client)
install(FILES ${RAVIX_DOCS_DIR}/completions/_ravix DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        COMPONENT client)
install(FILES ${RAVIX_DOCS_DIR}/completions/ravix.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT client)
install(FILES README.md ${RAVIX_DOCS_DIR}/commands.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ravix COMPONENT client)
install(FILES docs/local-api.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ravix-local COMPONENT server)

# The service: its unit where systemd looks for the units of packages, and its flags in a conffile.
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${packaging}/ravix-local/ravix-local.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${packaging}/ravix-local/ravix-local.conf DESTINATION /etc/ravix-local COMPONENT server)

# Debian wants a copyright file and a compressed changelog beside each package's documentation. The
# changelog's newest entry must name this version, so a version change cannot forget it.
set(changelog ${packaging}/changelog)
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
set(components client server)
set(packages ravix ravix-local)
foreach(component package IN ZIP_LISTS components packages)
  install(FILES ${packaging}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(RAVIX_PACKAGE_MAINTAINER "ravix developers <ravix@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravix)
set(CPACK_PACKAGE_VENDOR "ravix developers")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RAVIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends is computed from the binaries by dpkg-shlibdeps, never written by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME ravix)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "command-line client of the Varno Log Service
ravix manages log projects, log units and their indexes, searches logs,
runs data-download tasks and orders the service instance through the
OpenAPI of the Varno Log Service: one command per run, one signed HTTPS
request, the reply printed as it came.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ravix-local)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "local stand-in of the Varno Log Service, as a service
ravix-local serves the paths of the Varno Log Service with the same
signature checks and real state in SQLite, takes records from syslog and
HTTP collectors, and has a browser console. This package runs it as the
systemd service ravix-local.service under a user of its own, with its
state in /var/lib/ravix-local and its keys and flags in /etc/ravix-local.")
# The server's files were in the client's package before 0.2.0.
set(CPACK_DEBIAN_SERVER_PACKAGE_BREAKS "ravix (<< 0.2.0)")
set(CPACK_DEBIAN_SERVER_PACKAGE_REPLACES "ravix (<< 0.2.0)")
# Its maintainer scripts make the system user and drive systemd's state of the unit.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${packaging}/ravix-local/conffiles ${packaging}/ravix-local/postinst
    ${packaging}/ravix-local/prerm ${packaging}/ravix-local/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
