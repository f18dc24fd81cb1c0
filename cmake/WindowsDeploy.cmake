# Deploys a Windows program that uses Qt into its own folder, so that the folder runs as it is
# (there is no windeployqt for a cross build): the Qt plugins it loads, and then exactly the DLLs
# that the program and those plugins import, found among Qt's and the MinGW runtime's DLLs and
# followed to their own imports. Qt's translations of its dialog texts go with it, found through
# a qt.conf beside the program.
#
# Included by CMakeLists.txt for MinGW builds, it defines vantrel_windows_deploy(); run with
# `cmake -P` (as the post-build step that function adds), it does the copying.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  # -D EXE=... -D QT_PREFIX=... -D OBJDUMP=... -D PLUGINS=a|b -D DIRS=a|b -D TRANSLATIONS=a|b
  foreach(list PLUGINS DIRS TRANSLATIONS)
    string(REPLACE "|" ";" ${list} "${${list}}")
  endforeach()
  get_filename_component(dest "${EXE}" DIRECTORY)
  set(modules "")
  foreach(plugin IN LISTS PLUGINS)
    get_filename_component(sub "${plugin}" DIRECTORY)
    file(MAKE_DIRECTORY "${dest}/${sub}")
    file(COPY_FILE "${QT_PREFIX}/plugins/${plugin}" "${dest}/${plugin}" ONLY_IF_DIFFERENT)
    list(APPEND modules "${dest}/${plugin}")
  endforeach()
  # Every DLL in the search folders, by its name in lower case (Windows compares names so).
  foreach(dir IN LISTS DIRS ITEMS "${QT_PREFIX}/bin")
    file(GLOB dlls "${dir}/*.dll")
    foreach(dll IN LISTS dlls)
      get_filename_component(name "${dll}" NAME)
      string(TOLOWER "${name}" lower)
      if(NOT DEFINED found_${lower})
        set(found_${lower} "${dll}")
      endif()
    endforeach()
  endforeach()
  # The imports of the program and the plugins, followed through what they bring; a name not
  # found there is Windows' own (kernel32, user32, ...).
  set(queue "${EXE}" ${modules})
  set(copied "")
  while(queue)
    list(POP_FRONT queue file)
    execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE headers RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot read the imports of ${file}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    foreach(import IN LISTS imports)
      string(REGEX REPLACE "^DLL Name: " "" name "${import}")
      string(STRIP "${name}" name)
      string(TOLOWER "${name}" lower)
      if(lower IN_LIST copied OR NOT DEFINED found_${lower})
        continue()
      endif()
      list(APPEND copied "${lower}")
      get_filename_component(source_name "${found_${lower}}" NAME)
      file(COPY_FILE "${found_${lower}}" "${dest}/${source_name}" ONLY_IF_DIFFERENT)
      list(APPEND queue "${found_${lower}}")
    endforeach()
  endwhile()
  if(TRANSLATIONS)
    file(MAKE_DIRECTORY "${dest}/translations")
    foreach(qm IN LISTS TRANSLATIONS)
      get_filename_component(name "${qm}" NAME)
      file(COPY_FILE "${qm}" "${dest}/translations/${name}" ONLY_IF_DIFFERENT)
    endforeach()
    file(WRITE "${dest}/qt.conf.new" "[Paths]\nPrefix = .\nPlugins = .\nTranslations = translations\n")
    file(COPY_FILE "${dest}/qt.conf.new" "${dest}/qt.conf" ONLY_IF_DIFFERENT)
    file(REMOVE "${dest}/qt.conf.new")
  endif()
  return()
endif()

# The folders that hold the MinGW runtime DLLs (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll) of the compiler in use.
set(VANTREL_MINGW_RUNTIME_DIRS "")
foreach(dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${found}")
    get_filename_component(dir "${found}" DIRECTORY)
    list(APPEND VANTREL_MINGW_RUNTIME_DIRS "${dir}")
  endif()
endforeach()
foreach(dir /usr/${VANTREL_MINGW_TRIPLE}/lib /usr/${VANTREL_MINGW_TRIPLE}/bin)
  if(EXISTS ${dir})
    list(APPEND VANTREL_MINGW_RUNTIME_DIRS ${dir})
  endif()
endforeach()
list(REMOVE_DUPLICATES VANTREL_MINGW_RUNTIME_DIRS)
find_program(VANTREL_MINGW_OBJDUMP ${VANTREL_MINGW_TRIPLE}-objdump REQUIRED)

# The languages of the string catalogue, as Qt names its translation files.
set(VANTREL_QT_TRANSLATIONS "")
foreach(lang de es fr ja ko pt_BR zh_CN)
  if(EXISTS /usr/share/qt6/translations/qtbase_${lang}.qm)
    list(APPEND VANTREL_QT_TRANSLATIONS /usr/share/qt6/translations/qtbase_${lang}.qm)
  endif()
endforeach()

# vantrel_windows_deploy(TARGET PLUGINS plugin... [INSTALL_DESTINATION dir]): links TARGET
# against the shared MinGW runtime and deploys it after each build. PLUGINS are paths below Qt's
# plugin folder. With INSTALL_DESTINATION, it also installs TARGET there and then deploys the
# same beside the installed program.
function(vantrel_windows_deploy target)
  cmake_parse_arguments(arg "" "INSTALL_DESTINATION" "PLUGINS" ${ARGN})
  set_target_properties(${target} PROPERTIES VANTREL_SHARED_RUNTIME ON)
  # Qt6_DIR is <prefix>/lib/cmake/Qt6.
  get_filename_component(qt_prefix "${Qt6_DIR}/../../.." ABSOLUTE)
  string(REPLACE ";" "|" plugins "${arg_PLUGINS}")
  string(REPLACE ";" "|" dirs "${VANTREL_MINGW_RUNTIME_DIRS}")
  string(REPLACE ";" "|" translations "${VANTREL_QT_TRANSLATIONS}")
  set(deploy -D QT_PREFIX=${qt_prefix} -D PLUGINS=${plugins} -D DIRS=${dirs} -D TRANSLATIONS=${translations}
             -D OBJDUMP=${VANTREL_MINGW_OBJDUMP} -P ${PROJECT_SOURCE_DIR}/cmake/WindowsDeploy.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> ${deploy}
    VERBATIM)
  if(arg_INSTALL_DESTINATION)
    install(TARGETS ${target} RUNTIME DESTINATION ${arg_INSTALL_DESTINATION})
    list(JOIN deploy "\" \"" quoted)
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\"
      -D \"EXE=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${arg_INSTALL_DESTINATION}/$<TARGET_FILE_NAME:${target}>\"
      \"${quoted}\" COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endfunction()
