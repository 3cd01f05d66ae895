# Installation and the Debian packages. `bash scripts/package` builds the `package` preset and
# runs cpack's DEB generator: quillfen (the terminal program), quillfen-desktop (the window) and
# quillfen-rendezvous (the service), with their dependencies on Debian's own libraries found by
# dpkg-shlibdeps. The system files (the unit, /etc/default) are installed only with
# QF_PACKAGE, so that `cmake --install --prefix DIR` never writes outside DIR.
include(GNUInstallDirs)
option(QF_PACKAGE "Install the service's system files (systemd unit, /etc/default) for the packages" OFF)

install(TARGETS quillfen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${PROJECT_SOURCE_DIR}/data/quillfen.bash-completion RENAME quillfen
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
install(TARGETS quillfen-rendezvous RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT rendezvous)
if(TARGET quillfen-desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/data/app.quillfen.Quillfen.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
endif()

# Man pages from the programs' --help.
find_program(QF_HELP2MAN help2man)
if(QF_HELP2MAN)
  set(man_dir ${PROJECT_BINARY_DIR}/man)
  set(pages)
  function(qf_man target section summary)
    cmake_parse_arguments(M "" "" "COMMANDS" ${ARGN})
    string(REPLACE ";" "|" cmds "${M_COMMANDS}")
    set(out ${man_dir}/${target}.${section}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${QF_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${target}> -DNAME=${target}
              -DSECTION=${section} "-DSUMMARY=${summary}" -DVERSION=${PROJECT_VERSION} "-DCOMMANDS=${cmds}"
              -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      COMMENT "Man page of ${target}" VERBATIM)
    set(pages ${pages} ${out} PARENT_SCOPE)
  endfunction()
  qf_man(quillfen 1 "send files directly from one device to another"
         COMMANDS send receive kept continue forget check-network)
  qf_man(quillfen-rendezvous 8 "rendezvous service for Quillfen")
  install(FILES ${man_dir}/quillfen.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
  install(FILES ${man_dir}/quillfen-rendezvous.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT rendezvous)
  if(TARGET quillfen-desktop)
    qf_man(quillfen-desktop 1 "the Quillfen window: send files directly from one device to another")
    install(FILES ${man_dir}/quillfen-desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
  endif()
  add_custom_target(qf_man_pages ALL DEPENDS ${pages})
else()
  message(STATUS "help2man not found: no man pages (scripts/install-deps package installs it)")
endif()

if(QF_PACKAGE)
  # The deploy unit, for this package: the program in /usr/bin, run as the package's system user.
  file(READ ${PROJECT_SOURCE_DIR}/server/deploy/quillfen-rendezvous.service unit)
  string(REGEX REPLACE "^(#[^\n]*\n)+" "" unit "${unit}")
  string(REPLACE "/usr/local/bin/quillfen-rendezvous" "${CMAKE_INSTALL_FULL_BINDIR}/quillfen-rendezvous" unit "${unit}")
  string(REPLACE "DynamicUser=yes" "User=quillfen-rendezvous\nGroup=quillfen-rendezvous" unit "${unit}")
  if(NOT unit MATCHES "User=quillfen-rendezvous" OR NOT unit MATCHES "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/")
    message(FATAL_ERROR "server/deploy/quillfen-rendezvous.service changed its form: check cmake/Packaging.cmake")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/quillfen-rendezvous.service
       "# quillfen-rendezvous, as the Debian package installs it; options in /etc/default/quillfen-rendezvous.\n${unit}")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/quillfen-rendezvous.service DESTINATION /lib/systemd/system COMPONENT rendezvous)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/quillfen-rendezvous.default RENAME quillfen-rendezvous
          DESTINATION /etc/default COMPONENT rendezvous)
  foreach(s postinst prerm postrm conffiles)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/rendezvous.${s} ${PROJECT_BINARY_DIR}/packaging/rendezvous/${s} COPYONLY)
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillfen)
set(CPACK_PACKAGE_VENDOR "Quillfen")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillfen <${QF_SUPPORT_MAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Send files directly from one device to another")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL cli desktop rendezvous)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QF_PRODUCT_URL})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME quillfen)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME quillfen-desktop)
set(CPACK_DEBIAN_RENDEZVOUS_PACKAGE_NAME quillfen-rendezvous)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "hicolor-icon-theme")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "desktop-file-utils, xdg-utils")
set(CPACK_DEBIAN_RENDEZVOUS_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_RENDEZVOUS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RENDEZVOUS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/rendezvous/postinst ${PROJECT_BINARY_DIR}/packaging/rendezvous/prerm
    ${PROJECT_BINARY_DIR}/packaging/rendezvous/postrm ${PROJECT_BINARY_DIR}/packaging/rendezvous/conffiles)
set(CPACK_COMPONENT_CLI_DESCRIPTION "Send files directly from one device to another (terminal program)
 quillfen send prints a link to the files; quillfen receive downloads what
 a link offers. Both ends meet at a rendezvous service and the files travel
 end-to-end encrypted over a direct WebRTC data channel.")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "Send files directly from one device to another (window)
 The Quillfen window sends and receives files and opens quillfen:// and share
 links; it shows its page with WebKitGTK.")
set(CPACK_COMPONENT_RENDEZVOUS_DESCRIPTION "Rendezvous service for Quillfen
 Pairs the hosts of Quillfen shares with the devices that open their links and
 relays their small set-up messages over WebSocket. Runs as a systemd service
 behind a TLS proxy (or with its own certificate); several instances can share
 their state through Redis.")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/deb)
include(CPack)
