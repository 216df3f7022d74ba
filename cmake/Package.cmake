# Packaged layout: <prefix>/bin/trovela, <prefix>/share/trovela/{ui,certs/cacert.pem}.
# The executable finds its resources from its own location (see config.h, is_frozen).
if(TROVELA_BUILD_SHELL)
  install(TARGETS trovela RUNTIME DESTINATION bin)
endif()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/ui" DESTINATION share/trovela)
# The CA bundle for outgoing TLS, copied at build time from Debian's ca-certificates.
set(TROVELA_SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "CA bundle to ship")
if(EXISTS "${TROVELA_SYSTEM_CA_BUNDLE}")
  configure_file("${TROVELA_SYSTEM_CA_BUNDLE}" "${PROJECT_BINARY_DIR}/package/cacert.pem" COPYONLY)
  install(FILES "${PROJECT_BINARY_DIR}/package/cacert.pem" DESTINATION share/trovela/certs)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "trovela")
set(CPACK_PACKAGE_CONTACT "Trovela launcher team <launcher@trovela.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Full-screen launcher for the Trovela web application")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
