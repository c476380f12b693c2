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

# Runs esbuild on INPUT with the other arguments, minified, quiet but for warnings; stops the build with
# "esbuild could not WHAT" when it fails.
function(esbuild what input)
  execute_process(COMMAND ${ESBUILD} ${input} ${ARGN} --minify --charset=utf8 --log-level=warning
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "esbuild could not ${what} (status ${status})")
  endif()
endfunction()

esbuild("bundle the page's modules" ${WEB}/main.js --bundle --format=esm --outfile=${OUT}/main.js)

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
esbuild("minify styles.css" ${WEB}/styles.css --outfile=${styles})
# The program's logo (the top bar's, the empty lists') is drawn from one copy inside the document
# instead of the images it names: an image is fetched through the program's main thread, which WebKit
# holds from the document's arrival until the page's first frame (main_window.cpp), so the logo
# would be missing from that frame. The copy is icon.svg without its title and description (text
# an image never shows, which inline markup would give as a tooltip), its names prefixed so that they
# cannot meet the page's. icon.svg stays served, and the tab's icon stays a link to it.
file(READ ${WEB}/icon.svg logo)
string(REGEX REPLACE "^<svg[^>]*>" "" logo "${logo}")
string(REGEX REPLACE "</svg>[ \t\r\n]*$" "" logo "${logo}")
string(REGEX REPLACE "[ \t]*<title>[^<]*</title>\n?" "" logo "${logo}")
string(REGEX REPLACE "[ \t]*<desc>[^<]*</desc>\n?" "" logo "${logo}")
string(REPLACE "id=\"" "id=\"quilvo-logo-" logo "${logo}")
string(REPLACE "url(#" "url(#quilvo-logo-" logo "${logo}")
if(logo MATCHES "<svg|<script|<title|<desc|href=")
  message(FATAL_ERROR "icon.svg holds markup the bundle step does not put inline as it is")
endif()
set(sprite "<svg class=\"logo-sprite\" width=\"0\" height=\"0\" aria-hidden=\"true\" focusable=\"false\"><symbol id=\"quilvo-logo\" viewBox=\"0 0 680 680\">${logo}</symbol></svg>")
string(REGEX REPLACE "<img class=\"([a-z-]+)\" src=\"icon.svg\" alt=\"\" aria-hidden=\"true\" width=\"([0-9]+)\" height=\"([0-9]+)\">"
       "<svg class=\"\\1\" width=\"\\2\" height=\"\\3\" aria-hidden=\"true\" focusable=\"false\"><use href=\"#quilvo-logo\"/></svg>"
       html "${html}")
if(html MATCHES "src=\"icon\\.svg\"")
  message(FATAL_ERROR "index.html has an image of icon.svg the bundle step does not draw inline")
endif()
string(FIND "${html}" "<body>\n" body_at)
if(body_at EQUAL -1)
  message(FATAL_ERROR "index.html lacks the <body> line the bundle step puts the logo after")
endif()
string(REPLACE "<body>\n" "<body>\n  ${sprite}\n" html "${html}")
put_inline(html "<link rel=\"stylesheet\" href=\"styles.css\">" ${styles} "<style>\n" style)
put_inline(html "<script type=\"module\" src=\"main.js\"></script>" ${OUT}/main.js "<script type=\"module\">" script)
file(WRITE ${OUT}/index.html "${html}")
