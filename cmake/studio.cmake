# The dashboard: `studio/build.mjs` bundles it with esbuild and writes the generated source
# that holds its files as the server's built-in tree. Node.js and npm are required: a build
# without them would silently ship no dashboard, so configuring fails instead.
find_program(HALVEX_NODE node)
find_program(HALVEX_NPM npm)
if(NOT HALVEX_NODE OR NOT HALVEX_NPM)
  message(FATAL_ERROR
    "The dashboard needs Node.js and npm to build (node: ${HALVEX_NODE}, npm: ${HALVEX_NPM}). "
    "Run scripts/setup, or install them and configure again.")
endif()

set(HALVEX_STUDIO_SRC ${PROJECT_SOURCE_DIR}/studio)
set(studio_stamp ${HALVEX_STUDIO_SRC}/node_modules/.package-lock.json)
# npm ci when node_modules is missing or older than the lock file.
if(NOT EXISTS ${studio_stamp} OR ${HALVEX_STUDIO_SRC}/package-lock.json IS_NEWER_THAN ${studio_stamp})
  message(STATUS "studio: npm ci")
  execute_process(COMMAND ${HALVEX_NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${HALVEX_STUDIO_SRC} RESULT_VARIABLE npm_rc)
  if(NOT npm_rc EQUAL 0)
    message(FATAL_ERROR "studio: npm ci failed (${npm_rc}); the dashboard cannot be built")
  endif()
endif()

set(HALVEX_STUDIO_DIST ${CMAKE_BINARY_DIR}/studio)
set(HALVEX_STUDIO_TREE ${CMAKE_BINARY_DIR}/src/server/studio_tree.cpp)
file(GLOB_RECURSE studio_inputs CONFIGURE_DEPENDS ${HALVEX_STUDIO_SRC}/src/*)
add_custom_command(
  OUTPUT ${HALVEX_STUDIO_TREE}
  COMMAND ${HALVEX_NODE} ${HALVEX_STUDIO_SRC}/build.mjs --out ${HALVEX_STUDIO_DIST}
          --cpp ${HALVEX_STUDIO_TREE}
  DEPENDS ${studio_inputs} ${HALVEX_STUDIO_SRC}/build.mjs ${HALVEX_STUDIO_SRC}/icons.mjs
          ${HALVEX_STUDIO_SRC}/index.html ${HALVEX_STUDIO_SRC}/package-lock.json
  WORKING_DIRECTORY ${HALVEX_STUDIO_SRC}
  COMMENT "Bundling the dashboard"
  VERBATIM)
