# The installed layout, and the Debian package made of it. `cmake --install`
# lays down the service, its systemd unit, the unit's environment file, the
# manual page and the documents; cpack (`make package`) packs the same files
# into a .deb. The stand-ins, tests and benchmarks are not installed.
#
# The unit names the installed paths, so a package is configured with the
# prefix it installs to (-DCMAKE_INSTALL_PREFIX=/usr).
include(GNUInstallDirs)

# Where this system's systemd looks for units (/lib/systemd/system on Debian 12).
pkg_get_variable(SYSTEMD_SYSTEM_UNIT_DIR systemd systemdsystemunitdir)
if(NOT SYSTEMD_SYSTEM_UNIT_DIR)
  set(SYSTEMD_SYSTEM_UNIT_DIR /lib/systemd/system)
endif()
set(BREVANT_SYSTEMD_UNIT_DIR ${SYSTEMD_SYSTEM_UNIT_DIR} CACHE PATH "Where the systemd unit is installed")
set(BREVANT_PACKAGE_MAINTAINER "Brevant maintainers <maintainers@brevant.invalid>"
    CACHE STRING "The Maintainer of the Debian package")
set(BREVANT_ENVIRONMENT_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/brevant)

set(PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PACKAGING_OUT})

# The Debian changelog names the version that the package gets from the project.
file(STRINGS ${PACKAGING}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^brevant \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog opens with \"${changelog_head}\": its newest entry must be "
                      "version ${PROJECT_VERSION}, the project's")
endif()

configure_file(${PACKAGING}/brevant.service.in ${PACKAGING_OUT}/brevant.service @ONLY)
set(VERSION ${PROJECT_VERSION})
configure_file(${PACKAGING}/brevant.8 ${PACKAGING_OUT}/brevant.8 @ONLY)
unset(VERSION)

# The manual page and the changelog are compressed as Debian keeps them: gzip
# at its highest level, without the name and time stamp that would make two
# builds differ.
configure_file(${PACKAGING}/changelog ${PACKAGING_OUT}/changelog COPYONLY)
foreach(document brevant.8 changelog)
  add_custom_command(
    OUTPUT ${PACKAGING_OUT}/${document}.gz
    COMMAND ${GZIP} -9 -n -k -f ${PACKAGING_OUT}/${document}
    DEPENDS ${PACKAGING_OUT}/${document}
    COMMENT "Compressing ${document}")
endforeach()

# The copyright file covers the npm packages that the console is built from,
# as installed from the lock file.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/copyright
  COMMAND Python3::Interpreter ${PACKAGING}/write-copyright ${PACKAGING}/copyright.in ${WEB} ${PACKAGING_OUT}/copyright
  DEPENDS ${PACKAGING}/write-copyright ${PACKAGING}/copyright.in ${WEB_PACKAGES_STAMP}
  COMMENT "Writing the package's copyright file")
add_custom_target(package_documents ALL
  DEPENDS ${PACKAGING_OUT}/brevant.8.gz ${PACKAGING_OUT}/changelog.gz ${PACKAGING_OUT}/copyright)

# Directories that install() makes get this mode whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS brevant RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PACKAGING_OUT}/brevant.service DESTINATION ${BREVANT_SYSTEMD_UNIT_DIR})
get_filename_component(environment_dir ${BREVANT_ENVIRONMENT_FILE} DIRECTORY)
install(FILES ${PACKAGING}/brevant.default DESTINATION ${environment_dir} RENAME brevant)
install(FILES ${PACKAGING_OUT}/brevant.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES README.md ${PACKAGING_OUT}/copyright ${PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package. Its files are laid at the prefix the unit names; its
# dependencies are those of the libraries the executable links against; the
# environment file, which the administrator edits, is kept across upgrades
# (a conffile). It needs no maintainer scripts: nothing is started or enabled
# on installation, and systemd makes the service's user and state directory.
file(WRITE ${PACKAGING_OUT}/conffiles "${BREVANT_ENVIRONMENT_FILE}\n")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevant)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-user HTTP forwarding service for the Zorvane platform")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PACKAGING}/description)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BREVANT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGING_OUT}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
