# Debian packages through CPack (`cmake --build build --target package`):
# s7-driver (driver, s7ctl when built, unit, configuration, docs) and
# s7-driver-tools (the PLC and driver-manager simulators).
include(GNUInstallDirs)

# The version is the one the binary prints.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/main.cpp S7_VERSION_LINE REGEX "VERSION = \"v[0-9.]+\"")
string(REGEX REPLACE ".*\"v([0-9.]+)\".*" "\\1" S7_VERSION "${S7_VERSION_LINE}")

set(S7_DEPLOY ${PROJECT_SOURCE_DIR}/deploy)
set(S7_DOC_DIR share/doc/s7-driver)
# Debian keeps the changelog of a native package as changelog.gz, compressed
# reproducibly (no name, no time).
set(S7_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${S7_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${S7_DEPLOY}/debian/changelog > ${S7_CHANGELOG_GZ}
  DEPENDS ${S7_DEPLOY}/debian/changelog)
add_custom_target(s7_package_files ALL DEPENDS ${S7_CHANGELOG_GZ})

install(TARGETS s7-driver RUNTIME DESTINATION bin COMPONENT driver)
if(TARGET s7ctl)
  install(TARGETS s7ctl RUNTIME DESTINATION bin COMPONENT driver)
endif()
install(FILES ${S7_DEPLOY}/s7-driver.service DESTINATION /lib/systemd/system COMPONENT driver)
install(FILES ${S7_DEPLOY}/config.yaml DESTINATION /etc/s7-driver COMPONENT driver
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${S7_DEPLOY}/s7-driver.env DESTINATION /etc/s7-driver COMPONENT driver)
install(FILES ${S7_DEPLOY}/grafana/s7-driver.json DESTINATION share/s7-driver/grafana COMPONENT driver)
install(FILES ${PROJECT_SOURCE_DIR}/docs/configuration.md ${PROJECT_SOURCE_DIR}/docs/messages.md
  ${PROJECT_SOURCE_DIR}/docs/operations.md ${S7_DEPLOY}/debian/copyright
  DESTINATION ${S7_DOC_DIR} COMPONENT driver)
install(FILES ${S7_CHANGELOG_GZ} DESTINATION ${S7_DOC_DIR} COMPONENT driver)

install(TARGETS s7-plcsim s7-manager-sim RUNTIME DESTINATION bin COMPONENT tools)
install(FILES ${S7_DEPLOY}/debian/copyright DESTINATION share/doc/s7-driver-tools COMPONENT tools)
install(FILES ${S7_CHANGELOG_GZ} DESTINATION share/doc/s7-driver-tools COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME s7-driver)
set(CPACK_PACKAGE_VERSION ${S7_VERSION})
set(CPACK_PACKAGE_VENDOR "s7-driver developers")
set(CPACK_PACKAGE_CONTACT "s7-driver developers <s7-driver@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL driver tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME s7-driver)
set(CPACK_DEBIAN_DRIVER_PACKAGE_DEPENDS adduser)
set(CPACK_COMPONENT_DRIVER_DESCRIPTION "S7-200 SMART PLC driver of the IoT platform
Polls Siemens S7-200 SMART PLCs over ISO-on-TCP, publishes their values on
the platform's message bus and runs the platform's commands and tag writes.
Ships a systemd unit, a default configuration and a Grafana dashboard.")
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA
  ${S7_DEPLOY}/debian/conffiles ${S7_DEPLOY}/debian/postinst ${S7_DEPLOY}/debian/postrm)
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME s7-driver-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "simulators for testing the S7-200 SMART driver
s7-plcsim answers like an S7-200 SMART PLC on ISO-on-TCP; s7-manager-sim
plays the platform's driver manager. For test benches, not for plants.")
include(CPack)
