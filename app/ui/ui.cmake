# The Qt half of the desktop app (included by app/CMakeLists.txt when Qt 6 Widgets is found).
file(GLOB APP_UI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/*.cpp)
add_library(vantrel_app_ui STATIC ${APP_UI_SOURCES})
set_target_properties(vantrel_app_ui PROPERTIES AUTOMOC ON)
target_link_libraries(vantrel_app_ui PUBLIC vantrel_app_logic Qt6::Widgets)
vantrel_warnings(vantrel_app_ui)

add_executable(vantrel ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(vantrel PRIVATE vantrel_app_ui)
vantrel_warnings(vantrel)
# WIN32_EXECUTABLE: a windowed program on Windows, without a console (Qt supplies its WinMain).
set_target_properties(vantrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app WIN32_EXECUTABLE ON)
if(MINGW)
  # Beside vantrel.exe, after the build and in an install: Qt's DLLs, the Windows platform
  # plugin, the .ico reader, the runtime DLLs.
  vantrel_windows_deploy(vantrel PLUGINS platforms/qwindows.dll imageformats/qico.dll
                         INSTALL_DESTINATION ${VANTREL_INSTALL_BIN})
else()
  install(TARGETS vantrel RUNTIME DESTINATION ${VANTREL_INSTALL_BIN})
endif()

# The window and tray icons: beside the executable after the build and in a Windows install;
# in share/vantrel in an install on Linux, which keeps bin/ for programs (tray.cpp looks in both).
if(WIN32)
  set(resource_destination ${VANTREL_INSTALL_BIN})
else()
  set(resource_destination share/vantrel)
endif()
foreach(file icon.ico icon_64.png)
  add_custom_command(TARGET vantrel POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/resources/${file} $<TARGET_FILE_DIR:vantrel>/${file})
  install(FILES ${PROJECT_SOURCE_DIR}/resources/${file} DESTINATION ${resource_destination})
endforeach()
