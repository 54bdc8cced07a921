# Where a system package puts the tools, their data and their documentation.
#
# The programs look for their data at fixed system paths (/usr/share/halvo-utils, /etc/halvo), so
# the install prefix is /usr unless one is given; stage an install with DESTDIR, not a prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

install(TARGETS halvo-init halvo-wlinit halvo-dinit halvoctl RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS halvo-dpkg-hook RUNTIME DESTINATION lib/halvo-utils)
install(FILES data/dpkg/halvo-utils DESTINATION /etc/dpkg/dpkg.cfg.d)
install(FILES data/whlist.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/halvo-utils)
install(DIRECTORY data/special-lists/ DESTINATION ${CMAKE_INSTALL_DATADIR}/halvo-utils/data)
install(FILES docs/man/halvo-init.8 docs/man/halvo-wlinit.8 docs/man/halvo-dinit.8 docs/man/halvoctl.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES data/bash-completion/halvo-init data/bash-completion/halvo-dinit
              data/bash-completion/halvoctl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES data/systemd/halvo-wlinit.service data/systemd/halvo-dinit.service
              data/systemd/halvo-verify.service data/systemd/halvo-verify.timer
        DESTINATION lib/systemd/system)
# Run by the kernel package after DKMS's own script (the scripts run in lexical order).
install(PROGRAMS data/kernel/zz-halvo-utils DESTINATION /etc/kernel/postinst.d)
# The state directories are root's alone; their paths are fixed, whatever the prefix.
foreach(dir db devctl tmp)
  install(DIRECTORY DESTINATION /etc/halvo/${dir}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvo-utils)
set(CPACK_PACKAGE_CONTACT "halvo-utils developers <halvo-utils@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tools that prepare the state of the halvo security module")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps derives the runtime libraries from the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer script creates the database with the sqlite3 command.
set(CPACK_DEBIAN_PACKAGE_DEPENDS sqlite3)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/data/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/data/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
