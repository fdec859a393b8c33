# The README as an HTML page, which the extcap's Help button opens: made at build time by
# cmake/readme_html.py with Debian's python3-markdown. Where that is missing the build
# goes on without the page, and the Help button opens README.md instead.
#
# Sets CAPSIPHON_README_HTML (the page in the build tree, or empty), CAPSIPHON_HELP_NAME
# (the name of the installed help page) and CAPSIPHON_HELP_IN_BUILD (the build's own copy).
find_program(CAPSIPHON_DOC_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(no_markdown 1)
if(CAPSIPHON_DOC_PYTHON)
  execute_process(COMMAND ${CAPSIPHON_DOC_PYTHON} -c "import markdown"
                  RESULT_VARIABLE no_markdown OUTPUT_QUIET ERROR_QUIET)
endif()
if(no_markdown)
  message(STATUS "capsiphon: README.html is left out (it needs /usr/bin/python3 with "
                 "python3-markdown); the Help button opens README.md instead")
  set(CAPSIPHON_README_HTML "")
  set(CAPSIPHON_HELP_NAME README.md)
  set(CAPSIPHON_HELP_IN_BUILD ${PROJECT_SOURCE_DIR}/README.md)
else()
  set(CAPSIPHON_README_HTML ${PROJECT_BINARY_DIR}/doc/README.html)
  add_custom_command(OUTPUT ${CAPSIPHON_README_HTML}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${CAPSIPHON_DOC_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/readme_html.py
            ${PROJECT_SOURCE_DIR}/README.md ${CAPSIPHON_README_HTML}
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/readme_html.py
    COMMENT "Making README.html" VERBATIM)
  add_custom_target(capsiphon_readme_html ALL DEPENDS ${CAPSIPHON_README_HTML})
  set(CAPSIPHON_HELP_NAME README.html)
  set(CAPSIPHON_HELP_IN_BUILD ${CAPSIPHON_README_HTML})
endif()
