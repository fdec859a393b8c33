# What `cmake --install` puts where, and the packages `cpack` makes from it: a Debian
# package on Linux (cpack -G DEB), a ZIP and a setup program on Windows (cpack -G ZIP,
# cpack -G NSIS).
include(GNUInstallDirs)

set(CAPSIPHON_MAINTAINER "the capsiphon developers <capsiphon@example.org>" CACHE STRING
    "The maintainer named in the Debian package")

if(WIN32)
  # The ZIP holds the two programs and their papers side by side. The setup program puts
  # the same files into its install folder, except capsiphon-extcap.exe, which it puts
  # into Wireshark's extcap folder (packaging/windows/NSIS.template.in).
  install(TARGETS capsiphon capsiphon-extcap RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  # The Help button's page, beside the programs (where the extcap looks first).
  if(CAPSIPHON_README_HTML)
    install(FILES ${CAPSIPHON_README_HTML} DESTINATION .)
  endif()
  target_compile_definitions(capsiphon_extcap_front PRIVATE CAPSIPHON_HELP_FROM_PROGRAM=".")
  set(CPACK_GENERATOR ZIP)

  # The setup program: our own NSIS template (CPack looks for NSIS.template.in in
  # CMAKE_MODULE_PATH), capsiphon-<version>-win64-setup.exe or -win32-setup.exe
  # (packaging/windows/cpack_options.cmake). The CPACK_CAPSIPHON_* values are the
  # template's own.
  list(APPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/windows/cpack_options.cmake)
  set(CPACK_CAPSIPHON_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
  # The helper that edits the system PATH (packaging/windows/CMakeLists.txt builds it).
  set(CPACK_CAPSIPHON_SETUP_PATH ${PROJECT_BINARY_DIR}/packaging/windows/setup-path.exe)
  # Like the compilers' warnings: errors in the project's own test builds only.
  if(CAPSIPHON_WERROR)
    set(CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS -WX)
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_CAPSIPHON_NSIS_TARGET amd64-unicode)
    set(CPACK_CAPSIPHON_REGISTRY_VIEW 64)
  else()
    set(CPACK_CAPSIPHON_NSIS_TARGET x86-unicode)
    set(CPACK_CAPSIPHON_REGISTRY_VIEW 32)
  endif()
else()
  # Wireshark looks for extcaps in one global folder, fixed when it was built. On a
  # multiarch system (Debian, Ubuntu) that is lib/<triplet>/wireshark/extcap under /usr,
  # whatever prefix this build was configured with, so the package lands there too.
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(extcap_default "lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/extcap")
  else()
    set(extcap_default "${CMAKE_INSTALL_LIBDIR}/wireshark/extcap")
  endif()
  set(CAPSIPHON_EXTCAP_DIR "${extcap_default}" CACHE PATH
      "Where cmake --install puts capsiphon-extcap (relative to the install prefix, or absolute)")

  install(TARGETS capsiphon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS capsiphon-extcap RUNTIME DESTINATION ${CAPSIPHON_EXTCAP_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The Help button's page. The extcap finds it from its own folder, the way from one to
  # the other being the same under any prefix (the package's /usr as well).
  if(CAPSIPHON_README_HTML)
    install(FILES ${CAPSIPHON_README_HTML} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  get_filename_component(extcap_folder ${CAPSIPHON_EXTCAP_DIR} ABSOLUTE
                         BASE_DIR ${CMAKE_INSTALL_PREFIX})
  file(RELATIVE_PATH help_from_extcap ${extcap_folder} ${CMAKE_INSTALL_FULL_DOCDIR})
  target_compile_definitions(capsiphon_extcap_front PRIVATE
                             CAPSIPHON_HELP_FROM_PROGRAM="${help_from_extcap}")

  # Man pages and the Debian changelog go out compressed as Debian wants them: gzip -9n,
  # no name and no time stamp, so that the same sources give the same bytes.
  set(compressed)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/compressed)
  foreach(source man/capsiphon.1 man/capsiphon-extcap.1 packaging/debian/changelog)
    get_filename_component(name ${source} NAME)
    set(out ${PROJECT_BINARY_DIR}/compressed/${name}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/${source} ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source}
      COMMENT "Compressing ${source}" VERBATIM)
    list(APPEND compressed ${out})
  endforeach()
  add_custom_target(capsiphon_compressed_docs ALL DEPENDS ${compressed})
  install(FILES ${PROJECT_BINARY_DIR}/compressed/capsiphon.1.gz
                ${PROJECT_BINARY_DIR}/compressed/capsiphon-extcap.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The example of an unattended capture (capsiphon@.service's environment file).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/example.conf
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # Only the package carries Debian's own papers: the copyright file in Debian's format
  # and the changelog; and the service for unattended captures, installed but not enabled,
  # with the example as /etc/capsiphon/example.conf (a conffile: packaging/debian/conffiles).
  # The unit starts /usr/bin/capsiphon, the package's program.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${PROJECT_BINARY_DIR}/compressed/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/systemd/capsiphon@.service"
          DESTINATION lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/example.conf
          DESTINATION /etc/capsiphon COMPONENT debian EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${PROJECT_BINARY_DIR};capsiphon;ALL;/" "${PROJECT_BINARY_DIR};capsiphon;debian;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAPSIPHON_MAINTAINER}")
  # The synopsis line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "capsiphon logs into a Fritzbox router's web interface, starts a packet capture
on one of its interfaces and relays the router's pcap stream into a pipe that
Wireshark reads, unchanged, as it arrives.
.
capsiphon-extcap makes the router an interface in Wireshark's own list, so
that a capture from it starts and stops like any other.
.
capsiphon also writes captures into files, a ring of them as dumpcap keeps
one, or to standard output; the service capsiphon@.service runs such a
capture unattended.")
endif()

set(CPACK_PACKAGE_NAME capsiphon)
set(CPACK_PACKAGE_VENDOR "the capsiphon developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live packet capture from a Fritzbox router into Wireshark")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
include(CPack)
