# `cmake --install <build>` (honours DESTDIR; prefix /usr/local by default): the server
# and its helper, the systemd unit, and the fixed paths the server expects. Nothing the
# administrator already has is replaced.
include(GNUInstallDirs)
install(TARGETS nvserver nvgitclone RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "set(NV_DEPLOY_DIR \"${PROJECT_SOURCE_DIR}/deploy\")
set(NV_STAGE_DIR \"${PROJECT_BINARY_DIR}/deploy\")
set(NV_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT cmake/InstallLayout.cmake)
