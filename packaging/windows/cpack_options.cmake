# cpack's settings for one generator in a Windows build (CPACK_PROJECT_CONFIG_FILE: cpack
# reads this once for each generator it runs, with CPACK_GENERATOR set to that one).
if(CPACK_GENERATOR STREQUAL "NSIS")
  # capsiphon-<version>-win64-setup.exe beside capsiphon-<version>-win64.zip.
  string(APPEND CPACK_PACKAGE_FILE_NAME "-setup")
  set(CPACK_PRE_BUILD_SCRIPTS "${CPACK_CAPSIPHON_WINDOWS_DIR}/set_aside_extcap.cmake")
endif()
