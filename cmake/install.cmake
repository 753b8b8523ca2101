# `cmake --install`: the program, its libraries, the console, the PAM stack
# template, and `keywarden` on PATH. By default they go into the package
# root, as the appliance lays it out:
#
#   KEYWARDEN_TARGET_DIR/bin/keywarden       the program (KEYWARDEN_BIN_DIR)
#   KEYWARDEN_TARGET_DIR/lib/                the host, the store, the plug-ins
#                                            (KEYWARDEN_LIB_DIR)
#   KEYWARDEN_TARGET_DIR/web/                the console (KEYWARDEN_WEB_DIR)
#   KEYWARDEN_TARGET_DIR/share/pam.d/keywarden
#                                            the PAM stack that `keywarden init`
#                                            writes to etc/pam.d/, kept as the
#                                            template to go back to
#                                            (KEYWARDEN_SHARE_DIR)
#   CMAKE_INSTALL_PREFIX/bin/keywarden       a link to the program, unless the
#                                            program is installed there
#
# The package root's etc/, log/ and run/ are made by `keywarden init` and
# `keywarden serve`, never by the install: they hold the administrator's
# data. DESTDIR stages everything (make package).
install(TARGETS keywarden RUNTIME DESTINATION ${KEYWARDEN_BIN_DIR})
install(TARGETS webapi-VRN5 kovaoauthserver KOVA.OAUTH KEYWARDEN.Server
  LIBRARY DESTINATION ${KEYWARDEN_LIB_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${KEYWARDEN_WEB_DIR}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/platform/authserver/pam.d/keywarden
  DESTINATION ${KEYWARDEN_SHARE_DIR}/pam.d
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
get_filename_component(path_bin ${CMAKE_INSTALL_PREFIX}/bin ABSOLUTE)
get_filename_component(program_bin ${KEYWARDEN_BIN_DIR} ABSOLUTE)
if(NOT path_bin STREQUAL program_bin)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${path_bin}\")
    file(CREATE_LINK \"${program_bin}/keywarden\" \"\$ENV{DESTDIR}${path_bin}/keywarden\" SYMBOLIC)
    message(STATUS \"Installing: \$ENV{DESTDIR}${path_bin}/keywarden -> ${program_bin}/keywarden\")
  ")
endif()
