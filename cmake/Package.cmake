# Packaged layout (cmake --install and the .deb):
#   <prefix>/bin/trovela
#   <prefix>/share/trovela/{ui,certs/cacert.pem}     resources; the executable finds them from its
#                                                    own location (see config.h, is_frozen)
#   <prefix>/share/applications/trovela.desktop      menu entry
#   <prefix>/share/icons/hicolor/<n>x<n>/apps/trovela.png
#   <prefix>/lib/systemd/user/trovela.service        start with the session, again after a crash
#   /etc/apparmor.d/trovela                          user namespaces for the web sandbox (Ubuntu),
#                                                    loaded by the postinst where AppArmor runs
#   <prefix>/share/man/man1/trovela.1.gz
#   <prefix>/share/doc/trovela/{copyright,changelog.gz,README.md,examples/}
# The packaging files live in packaging/.
include(GNUInstallDirs)
set(TROVELA_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(TROVELA_PACKAGE_STAGE "${PROJECT_BINARY_DIR}/package")

if(TROVELA_BUILD_SHELL)
  install(TARGETS trovela RUNTIME DESTINATION bin)
endif()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/ui" DESTINATION share/trovela)
# The CA bundle for outgoing TLS, copied at build time from Debian's ca-certificates.
set(TROVELA_SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "CA bundle to ship")
if(EXISTS "${TROVELA_SYSTEM_CA_BUNDLE}")
  configure_file("${TROVELA_SYSTEM_CA_BUNDLE}" "${TROVELA_PACKAGE_STAGE}/cacert.pem" COPYONLY)
  install(FILES "${TROVELA_PACKAGE_STAGE}/cacert.pem" DESTINATION share/trovela/certs)
endif()

install(FILES "${TROVELA_PACKAGING_DIR}/trovela.desktop" DESTINATION share/applications)

# Icons: the logo scaled to the theme's usual sizes at build time with ImageMagick (without
# timestamps, so that the same logo gives the same files); the logo itself is the 256 px one.
set(TROVELA_LOGO "${PROJECT_SOURCE_DIR}/src/ui/assets/logo.png")
install(FILES "${TROVELA_LOGO}" DESTINATION share/icons/hicolor/256x256/apps RENAME trovela.png)
find_program(TROVELA_CONVERT NAMES convert-im6.q16 convert)
if(TROVELA_CONVERT)
  set(icon_files)
  foreach(size 16 22 24 32 48 64 128)
    set(icon "${TROVELA_PACKAGE_STAGE}/icons/${size}x${size}/trovela.png")
    add_custom_command(OUTPUT "${icon}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${TROVELA_PACKAGE_STAGE}/icons/${size}x${size}"
      COMMAND "${TROVELA_CONVERT}" "${TROVELA_LOGO}" -resize ${size}x${size} -strip
              -define png:exclude-chunks=date,time "${icon}"
      DEPENDS "${TROVELA_LOGO}" VERBATIM)
    list(APPEND icon_files "${icon}")
    install(FILES "${icon}" DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(trovela_icons ALL DEPENDS ${icon_files})
else()
  message(STATUS "ImageMagick's convert not found: only the 256x256 icon is installed")
endif()

# The unit names the installed executable; the prefix is known only when installing (cpack
# installs into /usr), so the file is written then.
install(CODE "
  set(TROVELA_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/bin/trovela\")
  configure_file(\"${TROVELA_PACKAGING_DIR}/trovela.service.in\"
                 \"${TROVELA_PACKAGE_STAGE}/trovela.service\" @ONLY)")
install(FILES "${TROVELA_PACKAGE_STAGE}/trovela.service" DESTINATION lib/systemd/user)
# The AppArmor profile lives where AppArmor reads it, whatever the prefix.
install(FILES "${TROVELA_PACKAGING_DIR}/apparmor-profile" DESTINATION /etc/apparmor.d
        RENAME trovela)

# Manual page and changelog, compressed without a timestamp as Debian wants them.
find_program(TROVELA_GZIP gzip REQUIRED)
foreach(pair "trovela.1|trovela.1.gz" "changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT "${TROVELA_PACKAGE_STAGE}/${target}"
    COMMAND "${TROVELA_GZIP}" -9 -n -c "${TROVELA_PACKAGING_DIR}/${source}"
            > "${TROVELA_PACKAGE_STAGE}/${target}"
    DEPENDS "${TROVELA_PACKAGING_DIR}/${source}")
  list(APPEND compressed "${TROVELA_PACKAGE_STAGE}/${target}")
endforeach()
add_custom_target(trovela_package_docs ALL DEPENDS ${compressed})
install(FILES "${TROVELA_PACKAGE_STAGE}/trovela.1.gz" DESTINATION share/man/man1)
install(FILES "${TROVELA_PACKAGE_STAGE}/changelog.gz" "${TROVELA_PACKAGING_DIR}/copyright"
              "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION share/doc/trovela)
install(DIRECTORY "${TROVELA_PACKAGING_DIR}/kiosk/" DESTINATION share/doc/trovela/examples)
install(FILES "${TROVELA_PACKAGING_DIR}/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME trovela)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "trovela")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Trovela launcher team <launcher@trovela.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-screen launcher for the Trovela web application")
set(CPACK_PACKAGE_DESCRIPTION
  "Turns a workstation (a shop till, a kiosk, an office PC) into a full-screen
client of the Trovela web application served by a Trovela server on the same
local network: it finds the server, makes the user trust the server's CA and
opens the application with a control bar. The package carries a desktop
entry, a systemd user unit that starts the launcher with the graphical session
and again after a crash, an AppArmor profile that lets its web sandbox create
user namespaces, and examples of kiosk sessions.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "x11")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://trovela.invalid/")
# Dependencies: the Debian runtime libraries the executable links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
# The postinst loads the AppArmor profile, which is a conffile (an administrator may edit it).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${TROVELA_PACKAGING_DIR}/postinst"
    "${TROVELA_PACKAGING_DIR}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
