# The Debian package (`cpack -G DEB` in a build directory): whatever the install rules put under
# /usr (and the configuration under /etc), dependencies from the shared libraries the programs link.
set(TOVU_PACKAGE_MAINTAINER "TovuVPN developers <dev@tovu.example>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovuvpn)
set(CPACK_PACKAGE_VENDOR "TovuVPN developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one-click VPN client with a tray icon")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOVU_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no library names: the web engine runs the page in a sandbox that needs bubblewrap and
# xdg-dbus-proxy; the page is Korean; the tunnel service clears leftover rules with ip; the
# maintainer scripts create the service's users with systemd-sysusers and remove them with userdel.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy, fonts-noto-cjk | fonts-nanum, iproute2, \
systemd | systemd-standalone-sysusers | systemd-sysusers, passwd")
# The summary above is the synopsis; CPack indents this text under it and turns empty lines into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "TovuVPN connects this computer to the operator's VPN servers with one click,
without an account: the first start registers the computer as a guest. A
window shows the connection state, the server and a log; a tray icon
(StatusNotifierItem) connects, disconnects and opens the window.

The package brings its tunnel core (sing-box, built from its source) and a
small system service, started by its socket when the client connects, that
runs the core with the one privilege a tunnel needs. Users with an active
local session may connect; an administrator adds others, for example those
who log in over ssh, to the group tovuvpn, as tovuvpn(1) describes.")
# dpkg keeps an administrator's edits of a conffile across upgrades.
# The maintainer scripts create the service's users and enable, start and stop its socket.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "")
foreach(file conffiles postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${file} ${PROJECT_BINARY_DIR}/packaging/debian/${file}
                 COPYONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/debian/${file})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The release notes of record are the AppStream ones: their newest release must be this version,
# and its date dates the Debian changelog entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/${TOVU_APP_ID}.metainfo.xml release_line
     REGEX "<release version=" LIMIT_COUNT 1)
if(NOT release_line MATCHES "version=\"([^\"]+)\" date=\"([0-9-]+)\"" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/${TOVU_APP_ID}.metainfo.xml: the first <release> must be version "
                      "${PROJECT_VERSION} with a date")
endif()
execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} 12:00" OUTPUT_VARIABLE CPACK_TOVU_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Debian's own files in /usr/share/doc/tovuvpn (copyright, changelog) go in after the install step.
set(CPACK_TOVU_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/docs.cmake)

include(CPack)
