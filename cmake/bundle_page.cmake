# Build-time step (cmake -P): the page as the program serves it. The modules of web/ become one
# module, main.js, bundled by esbuild, so the web process fetches one script instead of two dozen (on
# the program's own URI scheme WebKit fetches a preloaded module again when it is imported). Every
# other file of web/ is copied as it is, except index.html: it loses its list of module preloads,
# which would name files the program no longer holds, and carries styles.css inline, so the one
# answer that brings the document brings everything its first paint needs (the page's policy admits
# inline styles).
#
#   cmake -DESBUILD=PATH -DWEB=DIR -DOUT=DIR -P bundle_page.cmake
#
# OUT is emptied first. Fails (and stops the build) when esbuild does.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${WEB} ${WEB}/*)
foreach(name IN LISTS files)
  if(NOT name MATCHES "\\.js$" AND NOT name STREQUAL "index.html")
    configure_file(${WEB}/${name} ${OUT}/${name} COPYONLY)
  endif()
endforeach()

execute_process(
  COMMAND ${ESBUILD} ${WEB}/main.js --bundle --format=esm --charset=utf8 --log-level=warning
          --outfile=${OUT}/main.js
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "esbuild could not bundle the page's modules (status ${status})")
endif()

file(READ ${WEB}/index.html html)
string(REGEX REPLACE "[ \t]*<!-- Module preloads:[^>]*-->\n" "" html "${html}")
string(REGEX REPLACE "[ \t]*<link rel=\"modulepreload\"[^>]*>\n" "" html "${html}")
if(html MATCHES "modulepreload")
  message(FATAL_ERROR "index.html keeps a module preload the bundle step did not recognise")
endif()
set(sheet_link "<link rel=\"stylesheet\" href=\"styles.css\">")
string(FIND "${html}" "${sheet_link}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "index.html does not link styles.css as the bundle step expects")
endif()
file(READ ${WEB}/styles.css sheet)
if(sheet MATCHES "</style")
  message(FATAL_ERROR "styles.css holds </style and cannot go inline")
endif()
string(REPLACE "${sheet_link}" "<style>\n${sheet}</style>" html "${html}")
file(WRITE ${OUT}/index.html "${html}")
