# The Windows executables' resources (selvarin.rc): the icon, the version
# information and the manifest. sv_windows_resources(<target> [SETUP]) adds
# them to a program; SETUP words the version information for selvarin_setup.
#
# The icon is drawn at build time from the shapes resources/make_icon.sh draws,
# with the 256 px entry Explorer's large views and the installer use, and put
# together by resources/make_ico.py (the 256 px entry as PNG, the rest bitmaps):
# resources/selvarin.ico (beside the program, for the tray) stops at 64 px.
find_program(SV_CONVERT convert)
if(NOT SV_CONVERT)
  message(FATAL_ERROR "ImageMagick's convert draws the program icon; scripts/bootstrap installs it (imagemagick)")
endif()
set(SV_APP_ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/app-icon)
set(SV_APP_ICON ${SV_APP_ICON_DIR}/selvarin_app.ico)
set(SV_APP_ICON_SIZES 16 20 24 32 40 48 64 256)
set(sv_icon_pngs)
foreach(size IN LISTS SV_APP_ICON_SIZES)
  list(APPEND sv_icon_pngs ${SV_APP_ICON_DIR}/sizes/${size}x${size}/apps/selvarin.png)
endforeach()
add_custom_command(
  OUTPUT ${SV_APP_ICON}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${SV_APP_ICON_DIR}/sizes
  COMMAND ${CMAKE_COMMAND} -E env CONVERT=${SV_CONVERT}
          ${CMAKE_SOURCE_DIR}/resources/make_icon.sh --hicolor ${SV_APP_ICON_DIR}/sizes ${SV_APP_ICON_SIZES}
  # Our own container writer: ImageMagick's choice of PNG or bitmap for the
  # 256 px entry differs between its builds.
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/resources/make_ico.py ${SV_APP_ICON} ${sv_icon_pngs}
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/make_icon.sh ${CMAKE_SOURCE_DIR}/resources/make_ico.py
  COMMENT "Drawing the program icon"
  VERBATIM)
add_custom_target(sv_app_icon DEPENDS ${SV_APP_ICON})

set(SV_RC ${CMAKE_CURRENT_LIST_DIR}/selvarin.rc)
set_source_files_properties(${SV_RC} PROPERTIES
  INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR};${SV_APP_ICON_DIR}"
  COMPILE_DEFINITIONS "SV_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};SV_VERSION_MINOR=${PROJECT_VERSION_MINOR};SV_VERSION_PATCH=${PROJECT_VERSION_PATCH}"
  OBJECT_DEPENDS "${SV_APP_ICON};${CMAKE_CURRENT_LIST_DIR}/selvarin.manifest;${CMAKE_CURRENT_LIST_DIR}/resource_ids.h")

function(sv_windows_resources target)
  cmake_parse_arguments(R "SETUP" "" "" ${ARGN})
  target_sources(${target} PRIVATE ${SV_RC})
  add_dependencies(${target} sv_app_icon)
  if(R_SETUP)
    target_compile_definitions(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:SV_RC_SETUP>)
  endif()
endfunction()
