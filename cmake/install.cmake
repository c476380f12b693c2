# `cmake --install`: the program (the window's and the headless one), its desktop entry and its icons
# under the prefix, where desktop environments look for them (bin/, share/applications/,
# share/icons/hicolor/). Included from the top-level CMakeLists.txt once the program with its window is
# defined.
include(GNUInstallDirs)

install(TARGETS quilvo quilvo-headless RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The icon theme's sizes, rendered from the one drawing (cmake/shell.cmake builds the tool).
set(QUILVO_ICON_PNGS)
foreach(size 32 128 256)
  set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/quilvo-download-manager.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
    COMMAND quilvo_render_icon png ${QUILVO_ICON_SVG} ${size} ${png}
    DEPENDS quilvo_render_icon ${QUILVO_ICON_SVG}
    COMMENT "Rendering the ${size} x ${size} icon"
    VERBATIM)
  list(APPEND QUILVO_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(quilvo_icons ALL DEPENDS ${QUILVO_ICON_PNGS})
install(FILES ${QUILVO_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The entry names the program by its full installed path, so it starts from a menu even when the
# prefix's bin/ is not on the session's PATH. The prefix is known only when installing
# (`cmake --install --prefix` may change it), so the entry is written then.
set(QUILVO_DESKTOP_IN ${PROJECT_SOURCE_DIR}/packaging/quilvo-download-manager.desktop.in)
set(QUILVO_DESKTOP_OUT ${PROJECT_BINARY_DIR}/packaging/quilvo-download-manager.desktop)
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  set(QUILVO_INSTALLED_PROGRAM \"\${bindir}/$<TARGET_FILE_NAME:quilvo>\")
  configure_file(\"${QUILVO_DESKTOP_IN}\" \"${QUILVO_DESKTOP_OUT}\" @ONLY)
  file(INSTALL \"${QUILVO_DESKTOP_OUT}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
")
