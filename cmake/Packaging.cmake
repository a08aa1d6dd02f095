# Installs Kestrom like any Linux program (`cmake --install build [--prefix P]`) and packs
# the same files into a Debian package (`cpack --config build/CPackConfig.cmake`).
# The stand-in cloud (kestrom-devcloud) is a development tool and is not installed.
include(GNUInstallDirs)

set(KESTROM_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
get_filename_component(KESTROM_PACKAGING_DIR ${KESTROM_PACKAGING_DIR} ABSOLUTE)

install(TARGETS kestrom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KESTROM_PACKAGING_DIR}/kestrom.desktop ${KESTROM_PACKAGING_DIR}/kestrom-url.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/desktop/resource/logo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps RENAME kestrom.png)
install(FILES ${KESTROM_PACKAGING_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrom RENAME copyright)

# The program reads <its folder>/../etc/kestrom.conf, and /etc/kestrom.conf when it lives
# in /usr/bin. The prefix is only known at install time (cpack installs to /usr, a user
# may pass --prefix), so the folder is worked out then. A file the administrator has
# edited is kept: installing again must not undo their settings.
if(IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR})
    set(kestrom_bindir ${CMAKE_INSTALL_BINDIR})
else()
    set(kestrom_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
install(CODE "
    get_filename_component(kestrom_confdir \"${kestrom_bindir}/../etc\" ABSOLUTE)
    if(kestrom_confdir STREQUAL \"/usr/etc\")
        set(kestrom_confdir /etc)
    endif()
    set(kestrom_conf \"\$ENV{DESTDIR}\${kestrom_confdir}/kestrom.conf\")
    execute_process(COMMAND \${CMAKE_COMMAND} -E compare_files \"\${kestrom_conf}\" \"${KESTROM_PACKAGING_DIR}/kestrom.conf\"
                    RESULT_VARIABLE kestrom_conf_differs OUTPUT_QUIET ERROR_QUIET)
    if(EXISTS \"\${kestrom_conf}\" AND kestrom_conf_differs)
        message(STATUS \"Keeping: \${kestrom_conf} (changed since it was installed)\")
    else()
        file(INSTALL DESTINATION \"\${kestrom_confdir}\" TYPE FILE FILES \"${KESTROM_PACKAGING_DIR}/kestrom.conf\")
    endif()
")

# The Debian package. Its version is the one `kestrom --version` prints.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrom)
set(CPACK_PACKAGE_VERSION 2.1.5.1189)
set(CPACK_PACKAGE_VENDOR "The Kestrom authors")
set(CPACK_PACKAGE_CONTACT "Kestrom maintainers <maintainers@kestrom.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "personal storage node: your folders, reachable through your cloud")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrom makes chosen folders of this computer reachable through a cloud service.\n"
    "The node keeps outbound TLS links to the service's relay, answers the file\n"
    "requests it forwards (listings, reads, writes, previews, public links) and\n"
    "serves the web file manager from its own document root. It has a tray icon\n"
    "and a manager window, answers kst:// links and writes a rotating log.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Installed under DESTDIR with the prefix /usr, so that the install code above sees the
# prefix the package really has and puts the configuration in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so the library scan cannot see them: the link database's SQL
# driver. xdg-utils opens the web pages and the local file manager.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5sql5-sqlite")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KESTROM_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
