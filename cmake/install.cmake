# Where an install puts the tools, their data and their documentation: `cmake --install` for
# those who install from source, and the Debian package (debian/), which stages the same install.
#
# The programs look for their data at fixed system paths (/usr/share/halvo-utils, /etc/halvo), so
# the install prefix is /usr unless one is given; stage an install with DESTDIR, not a prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
# Relative to the prefix unless absolute: Debian 12's packages keep their units in
# /lib/systemd/system, where the package's systemd helpers look for them.
set(HALVO_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH "Where the systemd units are installed")

set(HALVO_PROGRAMS halvo-init halvo-wlinit halvo-dinit halvoctl)
install(TARGETS ${HALVO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS halvo-dpkg-hook RUNTIME DESTINATION lib/halvo-utils)
# Run by an image builder once the last package is in the root it builds (README).
install(PROGRAMS data/image/mmdebstrap-hook DESTINATION lib/halvo-utils)
# What an install needs built, without the tests: the package build builds this target.
add_custom_target(programs)
add_dependencies(programs ${HALVO_PROGRAMS} halvo-dpkg-hook)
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
        DESTINATION ${HALVO_SYSTEMD_UNIT_DIR})
# Run by the kernel package after DKMS's own script (the scripts run in lexical order).
install(PROGRAMS data/kernel/zz-halvo-utils DESTINATION /etc/kernel/postinst.d)
# Its counterpart, run by the kernel package once a kernel is removed.
install(PROGRAMS data/kernel/zz-halvo-utils.postrm DESTINATION /etc/kernel/postrm.d
        RENAME zz-halvo-utils)
# The state directories are root's alone; their paths are fixed, whatever the prefix.
foreach(dir db devctl tmp)
  install(DIRECTORY DESTINATION /etc/halvo/${dir}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
