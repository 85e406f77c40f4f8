# The Debian package (`make deb`): the service's binary with its debug
# information split off into brinmoor.debug beside the package (found
# through the binary's .gnu_debuglink), the systemd unit, the example agents
# and settings under /usr/share/brinmoor, a postinst that makes the system
# user, and Depends computed by dpkg-shlibdeps from the binary's libraries.
# `cpack` installs what is built already: build brinmoor-stripped first.

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(BRINMOOR_STRIPPED ${CMAKE_BINARY_DIR}/package/brinmoor)
set(BRINMOOR_DEBUG ${CMAKE_BINARY_DIR}/brinmoor.debug)
add_custom_command(OUTPUT ${BRINMOOR_STRIPPED} ${BRINMOOR_DEBUG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:brinmoor> ${BRINMOOR_DEBUG}
  COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded --add-gnu-debuglink=${BRINMOOR_DEBUG}
          $<TARGET_FILE:brinmoor> ${BRINMOOR_STRIPPED}
  DEPENDS brinmoor
  COMMENT "Splitting the debug information off brinmoor"
  VERBATIM)
add_custom_target(brinmoor-stripped DEPENDS ${BRINMOOR_STRIPPED})

install(PROGRAMS ${BRINMOOR_STRIPPED} DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brinmoor@.service DESTINATION lib/systemd/system)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/agents DESTINATION share/brinmoor)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brinmoor.env DESTINATION share/brinmoor)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brinmoor)
string(REGEX REPLACE "^v" "" CPACK_PACKAGE_VERSION "${BRINMOOR_BUILD_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Chat in the browser with configurable agents, relayed to the Gemini API")
set(CPACK_PACKAGE_CONTACT "Brinmoor developers <brinmoor@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The unit waits for readiness with curl; postinst makes the user with useradd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
