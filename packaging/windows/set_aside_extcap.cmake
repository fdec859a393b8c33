# Takes capsiphon-extcap.exe out of the folder that cpack -G NSIS staged (run as one of
# CPACK_PRE_BUILD_SCRIPTS, after the staging and before the setup program is made).
#
# The setup program installs the staged folder as its install folder, and its uninstaller
# removes the files that CPack lists from it (CPACK_NSIS_DELETE_FILES). The extcap goes
# elsewhere, into Wireshark's extcap folder, so it must not be among them: the template
# takes it from extcap/ beside the staged folder.
file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/extcap")
file(RENAME "${CPACK_TEMPORARY_DIRECTORY}/capsiphon-extcap.exe"
     "${CPACK_TOPLEVEL_DIRECTORY}/extcap/capsiphon-extcap.exe")
