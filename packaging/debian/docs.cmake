# CPack pre-build script: puts the files Debian expects in /usr/share/doc/<package> into the staged
# tree, the copyright file and a changelog entry for the package's version (gzip -9n, as lintian
# asks).
set(doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_TOVU_DEBIAN_DIR}/copyright" "${doc}/copyright")
file(WRITE "${doc}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * TovuVPN ${CPACK_PACKAGE_VERSION}; the release notes are in
    /usr/share/metainfo (AppStream).

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_TOVU_CHANGELOG_DATE}
")
execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
set(overrides "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(COPY_FILE "${CPACK_TOVU_DEBIAN_DIR}/lintian-overrides" "${overrides}/${CPACK_PACKAGE_NAME}")

# The package sets its own modes: a tree unpacked from an archive, or a umask of 002, leaves the
# sources and what these steps write group-writable. Directories and programs 0755, the rest 0644;
# links are left as they are.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
