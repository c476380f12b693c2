# Build-time step (cmake -P): the page as the program serves it. The modules of web/ become one
# module, main.js, bundled by esbuild, so the web process fetches one script instead of two dozen (on
# the program's own URI scheme WebKit fetches a preloaded module again when it is imported). Every
# other file of web/ is copied as it is, except index.html: it loses its list of module preloads,
# which would name files the program no longer holds, and carries styles.css inline, so the one
# answer that brings the document brings everything its first paint needs (the page's policy admits
# inline styles). The bundled module goes inline too, so it runs as soon as the document is read
# instead of after a fetch that WebKit starts only behind the first paint; the page's policy admits
# exactly that script by its SHA-256 (page_assets.cpp hashes what the served index.html holds).
# main.js stays beside it, the same bytes, for whoever reads the served page by its files. The script and
# the inline style sheet are minified: the document is then about a third smaller (WebKit reads the
# answers of our scheme 8 KiB at a time) and quicker to read, and the cards are drawn sooner
# (bench/README.md); what the page shows is the same. styles.css itself is copied as it is.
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
  COMMAND ${ESBUILD} ${WEB}/main.js --bundle --minify --format=esm --charset=utf8 --log-level=warning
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
# Puts the contents of FILE in place of REFERENCE in the variable named DOC, between OPENING and the element's
# end tag; stops the build when REFERENCE is not there or the contents would end the element early.
function(put_inline doc reference file opening element)
  string(FIND "${${doc}}" "${reference}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html lacks ${reference}, which the bundle step replaces")
  endif()
  file(READ ${file} content)
  string(TOLOWER "${content}" lowered)
  if(lowered MATCHES "</${element}" OR lowered MATCHES "<!--")
    message(FATAL_ERROR "${file} holds </${element} or <!-- and cannot go inline")
  endif()
  string(REPLACE "${reference}" "${opening}${content}</${element}>" replaced "${${doc}}")
  set(${doc} "${replaced}" PARENT_SCOPE)
endfunction()

# Beside OUT, not in it: every file in OUT is served.
set(styles ${OUT}.styles.min.css)
execute_process(
  COMMAND ${ESBUILD} ${WEB}/styles.css --minify --charset=utf8 --log-level=warning --outfile=${styles}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "esbuild could not minify styles.css (status ${status})")
endif()
put_inline(html "<link rel=\"stylesheet\" href=\"styles.css\">" ${styles} "<style>\n" style)
put_inline(html "<script type=\"module\" src=\"main.js\"></script>" ${OUT}/main.js "<script type=\"module\">" script)
file(WRITE ${OUT}/index.html "${html}")
