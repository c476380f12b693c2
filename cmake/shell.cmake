# The window: the shell library (GTK 3 + WebKitGTK 4.1) and the page embedded in it, brotli-compressed
# at build time by a small host tool. Included from the top-level CMakeLists.txt; sets
# QUILVO_HAVE_SHELL when the window can be built on this machine.
pkg_check_modules(QUILVO_WEBVIEW IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(QUILVO_BROTLIENC IMPORTED_TARGET libbrotlienc)
pkg_check_modules(QUILVO_BROTLIDEC IMPORTED_TARGET libbrotlidec)

set(QUILVO_HAVE_SHELL OFF)
if(QUILVO_WEBVIEW_FOUND AND QUILVO_BROTLIENC_FOUND AND QUILVO_BROTLIDEC_FOUND)
  set(QUILVO_HAVE_SHELL ON)
else()
  message(WARNING "GTK 3, WebKitGTK 4.1 or brotli (libbrotli-dev) missing: the program is built without "
                  "its window (scripts/setup installs them)")
  return()
endif()

add_executable(quilvo_embed_page tools/embed_page.cpp)
target_compile_options(quilvo_embed_page PRIVATE ${QUILVO_WARNINGS})
target_link_libraries(quilvo_embed_page PRIVATE PkgConfig::QUILVO_BROTLIENC)

# Every file under web/, whatever its name: the page may be split into more files at any time.
file(GLOB_RECURSE QUILVO_WEB_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/web/*)
set(QUILVO_PAGE_TABLE ${PROJECT_BINARY_DIR}/generated/page_assets_data.cpp)

# The program holds its page with the modules bundled into one main.js (cmake/bundle_page.cmake), by
# the esbuild that scripts/setup installs with the page's other npm tools. Without it the modules are
# embedded one by one, which works the same and starts slower.
find_program(QUILVO_ESBUILD esbuild PATHS ${PROJECT_SOURCE_DIR}/node_modules/.bin NO_DEFAULT_PATH)
if(QUILVO_ESBUILD)
  set(QUILVO_PAGE_DIR ${PROJECT_BINARY_DIR}/generated/page)
  set(QUILVO_PAGE_FILES ${QUILVO_PAGE_DIR}/main.js)
  foreach(file IN LISTS QUILVO_WEB_FILES)
    if(NOT file MATCHES "\\.js$")
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR}/web ${file})
      list(APPEND QUILVO_PAGE_FILES ${QUILVO_PAGE_DIR}/${name})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${QUILVO_PAGE_FILES}
    COMMAND ${CMAKE_COMMAND} -DESBUILD=${QUILVO_ESBUILD} -DWEB=${PROJECT_SOURCE_DIR}/web -DOUT=${QUILVO_PAGE_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/bundle_page.cmake
    DEPENDS ${QUILVO_WEB_FILES} ${PROJECT_SOURCE_DIR}/cmake/bundle_page.cmake
    COMMENT "Bundling the page's modules (web/) with esbuild"
    VERBATIM)
else()
  message(WARNING "esbuild missing (node_modules/.bin/esbuild; scripts/setup installs it): the page's modules "
                  "are embedded unbundled, and the page starts slower")
  set(QUILVO_PAGE_DIR ${PROJECT_SOURCE_DIR}/web)
  set(QUILVO_PAGE_FILES ${QUILVO_WEB_FILES})
endif()

add_custom_command(
  OUTPUT ${QUILVO_PAGE_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND quilvo_embed_page ${QUILVO_PAGE_TABLE} ${QUILVO_PAGE_DIR} ${QUILVO_PAGE_FILES}
  DEPENDS quilvo_embed_page ${QUILVO_PAGE_FILES}
  COMMENT "Compressing the page into the program"
  VERBATIM)

# The program's icon, drawn once (icons/quilvo-download-manager.svg) and rendered at build time: the
# window's 32 x 32 pixels as a table, and the PNG sizes of the icon theme (cmake/install.cmake).
# The tool is never sanitized: it runs librsvg, whose own leaks and threads are not ours to judge.
pkg_check_modules(QUILVO_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(quilvo_render_icon tools/render_icon.cpp)
set_target_properties(quilvo_render_icon PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_compile_options(quilvo_render_icon PRIVATE ${QUILVO_WARNINGS})
target_link_libraries(quilvo_render_icon PRIVATE PkgConfig::QUILVO_PIXBUF)
set(QUILVO_ICON_SVG ${PROJECT_SOURCE_DIR}/icons/quilvo-download-manager.svg)
set(QUILVO_WINDOW_ICON_TABLE ${PROJECT_BINARY_DIR}/generated/window_icon_data.cpp)
add_custom_command(
  OUTPUT ${QUILVO_WINDOW_ICON_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND quilvo_render_icon rgba ${QUILVO_ICON_SVG} 32 ${QUILVO_WINDOW_ICON_TABLE}
  DEPENDS quilvo_render_icon ${QUILVO_ICON_SVG}
  COMMENT "Rendering the window icon into the program"
  VERBATIM)

file(GLOB QUILVO_SHELL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/*.cpp)
add_library(quilvo_shell STATIC ${QUILVO_SHELL_SOURCES} ${QUILVO_PAGE_TABLE} ${QUILVO_WINDOW_ICON_TABLE})
target_include_directories(quilvo_shell PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(quilvo_shell PRIVATE ${QUILVO_WARNINGS})
# GTK's and WebKit's headers are theirs: no warnings from them.
target_include_directories(quilvo_shell SYSTEM PUBLIC ${QUILVO_WEBVIEW_INCLUDE_DIRS})
target_link_libraries(quilvo_shell PUBLIC PkgConfig::QUILVO_WEBVIEW nlohmann_json::nlohmann_json
                      PRIVATE PkgConfig::QUILVO_BROTLIDEC OpenSSL::Crypto)
