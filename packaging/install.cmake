# Installation (`cmake --install`, `make install PREFIX=...`) and the Debian package
# (`make package`, CPack's DEB generator).

include(GNUInstallDirs)
set(QV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quovenkhost)

configure_file(${CMAKE_SOURCE_DIR}/docs/quovenkHost.1.in ${CMAKE_BINARY_DIR}/quovenkHost.1 @ONLY)

install(TARGETS quovenkHost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/quovenkHost.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_SOURCE_DIR}/packaging/changelog
        DESTINATION ${QV_DOCDIR})
# The example keeps its CGI scripts executable: the program cannot add the bits itself to a
# folder that belongs to root.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/demo
        DESTINATION ${QV_DOCDIR}/examples
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE
        REGEX "/cgi-bin/[^/]+$"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE
        REGEX "/js/api\\.js$" EXCLUDE)
# The client of the API, where Debian keeps JavaScript libraries, with its declarations and the
# contract they come from. The example's api.js is a link to the client in the sources;
# installed, it is a copy of the file, so that the example can be copied away and still work.
set(QV_CLIENT_FILES ${CMAKE_SOURCE_DIR}/clients/js/quovenkhost.js
                    ${CMAKE_SOURCE_DIR}/clients/js/quovenkhost.d.ts
                    ${CMAKE_SOURCE_DIR}/clients/js/contract.d.ts
                    ${CMAKE_SOURCE_DIR}/clients/js/package.json)
install(FILES ${QV_CLIENT_FILES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/javascript/quovenkhost)
install(FILES ${CMAKE_SOURCE_DIR}/clients/js/quovenkhost.js
        DESTINATION ${QV_DOCDIR}/examples/demo/js RENAME api.js)
install(FILES ${CMAKE_SOURCE_DIR}/docs/openapi.yaml DESTINATION ${QV_DOCDIR})

set(QV_PACKAGE_MAINTAINER "quovenkHost developers <quovenkhost@users.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quovenkhost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "local companion server for a browser application kept in a folder")
# The long description as it shows in the package's control file, lines of at most 79 bytes.
set(CPACK_PACKAGE_DESCRIPTION
    "quovenkHost serves a web application that lives in a folder on disk to the
user's own browser, on 127.0.0.1 with a fresh access token at every start. It
finds the folder from the command line, its saved settings or a folder dialog,
and opens the browser on it.

For that application it runs local commands and the folder's CGI scripts,
reads and writes the file system, and brings the windows of the programs it
starts to the front on an X11 desktop.

An example application is installed in /usr/share/doc/quovenkhost/examples,
the description of the API in /usr/share/doc/quovenkhost/openapi.yaml, and its
client module in /usr/share/javascript/quovenkhost.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libxcb1 is loaded when a window is first raised, so the package's library scan cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libxcb1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog")
# Debian keeps manual pages and change logs compressed; a plain install leaves them as they are.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/compress-docs.cmake)
include(CPack)
