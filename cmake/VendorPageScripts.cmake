# Script mode: installs the npm packages pinned by SOURCE/package-lock.json
# into OUT/npm with `npm ci` (NPM) and copies the chat page's files out of
# them into OUT/files, each minified script beside its licence.
file(MAKE_DIRECTORY ${OUT}/npm ${OUT}/files)
file(COPY ${SOURCE}/package.json ${SOURCE}/package-lock.json DESTINATION ${OUT}/npm)
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts --loglevel=error
                WORKING_DIRECTORY ${OUT}/npm RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci in ${OUT}/npm failed (${status}): the page's Markdown renderer is missing")
endif()
set(modules ${OUT}/npm/node_modules)
foreach(pair
    "markdown-it/dist/browser/markdown-it.umd.min.js=markdown-it.min.js"
    "markdown-it/LICENSE=markdown-it.LICENSE.txt"
    "dompurify/dist/purify.min.js=purify.min.js"
    "dompurify/LICENSE=purify.LICENSE.txt"
    "dompurify/LICENSE-MPL=purify.LICENSE-MPL.txt")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  file(COPY_FILE ${modules}/${from} ${OUT}/files/${to} ONLY_IF_DIFFERENT)
endforeach()
