# Installation and Debian packages. `cpack -G DEB` (in the build folder, after building) makes one
# package per install component:
#   launcher  virelda-launcher: the program and the error page; it runs in a terminal and depends on
#             nothing graphical (servers, CI)
#   window    virelda-launcher-window (with Qt 6 WebEngine only): the window module the program
#             loads when it opens a window, the icon and the desktop entry; depends on Qt and on
#             virelda-launcher of the same version (the module and the program must match)
#   server    virelda-server: virelda-patchd, virelda-mkrelease, virelda-pak, virelda-stamp, the
#             systemd unit, the mirror configurations and the operator's guide
# Their library dependencies are read from the programs by dpkg-shlibdeps.
include(GNUInstallDirs)

# Packages are made from what was built: installing never starts a build of everything (the
# tests and benchmarks are not part of a package).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(VIRELDA_PACKAGE_PREFIX /usr)

install(TARGETS virelda-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)
install(FILES ${PROJECT_SOURCE_DIR}/resources/error_page.html
        DESTINATION ${CMAKE_INSTALL_DATADIR}/virelda-launcher COMPONENT launcher)
# The Wine bridge, where mingw-w64 made it: the launcher looks for it in VIRELDA_COMPANION_DIR.
foreach(bridge IN LISTS windows_programs)
  if(bridge MATCHES "virelda-wine-bridge")
    install(FILES ${bridge} DESTINATION ${VIRELDA_COMPANION_DIR} COMPONENT launcher)
  endif()
endforeach()
set(VIRELDA_PACKAGE_COMPONENTS launcher server)
if(TARGET virelda-launcher-window)
  # The program looks for the module in <prefix>/${VIRELDA_COMPANION_DIR} (app/main).
  install(TARGETS virelda-launcher-window LIBRARY DESTINATION ${VIRELDA_COMPANION_DIR}
          COMPONENT window)
  install(FILES ${PROJECT_SOURCE_DIR}/app/qt/virelda_icon.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME virelda-launcher.png
          COMPONENT window)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/virelda-launcher.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
  set(VIRELDA_PACKAGE_COMPONENTS launcher window server)
endif()

install(TARGETS virelda-patchd virelda-mkrelease virelda-pak virelda-stamp
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# The unit names the program where the package puts it.
file(READ ${PROJECT_SOURCE_DIR}/server/virelda-patchd.service VIRELDA_UNIT)
string(REPLACE "/usr/local/bin/" "${VIRELDA_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/" VIRELDA_UNIT "${VIRELDA_UNIT}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/virelda-patchd.service CONTENT "${VIRELDA_UNIT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/server/virelda-patchd.service)
install(FILES ${PROJECT_BINARY_DIR}/packaging/virelda-patchd.service
        DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operator-guide.md ${PROJECT_SOURCE_DIR}/docs/signed-releases.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/virelda-server COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/docs/mirrors/nginx.conf ${PROJECT_SOURCE_DIR}/docs/mirrors/vsftpd.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/virelda-server/mirrors COMPONENT server)

set(CPACK_PACKAGE_NAME virelda)
set(CPACK_PACKAGE_VENDOR "Virelda")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Virelda operators <operators@virelda.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VIRELDA_PACKAGE_PREFIX})
set(CPACK_COMPONENTS_ALL ${VIRELDA_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME virelda-launcher)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION games)
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION "Virelda game launcher and patcher\n"
    "Shows the game's start page, brings the game folder up to date from the patch server and the\n"
    "download mirrors, and starts the game. This package runs it in a terminal (--headless);\n"
    "virelda-launcher-window adds its window.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME virelda-launcher-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION games)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "virelda-launcher (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION "Virelda game launcher: its window\n"
    "The Qt WebEngine window in which virelda-launcher shows the game's start page, with the\n"
    "desktop entry and the icon.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME virelda-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Virelda patch server and release tools\n"
    "virelda-patchd (with its systemd unit), virelda-mkrelease, virelda-pak and virelda-stamp,\n"
    "the mirror configurations for nginx and vsftpd, and the operator's guide.")
# The unit runs the server as the system account "virelda", made when the package is configured.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb-server/postinst)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
