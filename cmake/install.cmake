# What `cmake --install` puts where, and the packages `cpack` makes from it: a Debian
# package on Linux (cpack -G DEB), a ZIP on Windows (cpack -G ZIP).
include(GNUInstallDirs)

set(CAPSIPHON_MAINTAINER "the capsiphon developers <capsiphon@example.org>" CACHE STRING
    "The maintainer named in the Debian package")

if(WIN32)
  # The ZIP holds the two programs and their papers side by side.
  install(TARGETS capsiphon capsiphon-extcap RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  # The Help button's page, beside the programs (where the extcap looks first).
  if(CAPSIPHON_README_HTML)
    install(FILES ${CAPSIPHON_README_HTML} DESTINATION .)
  endif()
  target_compile_definitions(capsiphon_extcap_front PRIVATE CAPSIPHON_HELP_FROM_PROGRAM=".")
  set(CPACK_GENERATOR ZIP)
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
  # Only the package carries Debian's own papers: the copyright file in Debian's format
  # and the changelog.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${PROJECT_BINARY_DIR}/compressed/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${PROJECT_BINARY_DIR};capsiphon;ALL;/" "${PROJECT_BINARY_DIR};capsiphon;debian;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAPSIPHON_MAINTAINER}")
  # The synopsis line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "capsiphon logs into a Fritzbox router's web interface, starts a packet capture
on one of its interfaces and relays the router's pcap stream into a pipe that
Wireshark reads, unchanged, as it arrives.
.
capsiphon-extcap makes the router an interface in Wireshark's own list, so
that a capture from it starts and stops like any other.")
endif()

set(CPACK_PACKAGE_NAME capsiphon)
set(CPACK_PACKAGE_VENDOR "the capsiphon developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live packet capture from a Fritzbox router into Wireshark")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
include(CPack)
