# The web front end in frontend/: built by vite into frontend/dist, which
# corvane embeds, and tested by vitest and by browser runs against the
# built corvane.
#
# suite_frontend(<target> NAMESPACE <ns> PLACEHOLDER <folder> PROGRAM <exe>)
#   Embeds the built front end in <target> (see suite_embed_files). The
#   target "frontend_dist" rebuilds frontend/dist whenever one of its inputs
#   changes. Without node (20.19 or newer) or frontend/node_modules (made by
#   scripts/install-deps) configure says so and <target> embeds the
#   placeholder page of <folder> instead. <exe> is the program the browser
#   tests start.
set(SUITE_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)

function(_suite_frontend_missing reason)
  message(STATUS "Front end: ${reason}; corvane embeds the placeholder page "
                 "(run scripts/install-deps, then configure again)")
endfunction()

function(suite_frontend target)
  cmake_parse_arguments(ARG "" "NAMESPACE;PLACEHOLDER;PROGRAM" "" ${ARGN})
  set(dir ${SUITE_FRONTEND_DIR})
  find_program(NODE_EXECUTABLE node)
  find_program(NPM_EXECUTABLE npm)
  set(missing "")
  if(NOT NODE_EXECUTABLE OR NOT NPM_EXECUTABLE)
    set(missing "node or npm not found")
  else()
    execute_process(COMMAND ${NODE_EXECUTABLE} --version OUTPUT_VARIABLE node_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_status)
    string(REGEX REPLACE "^v" "" node_version "${node_version}")
    if(NOT node_status EQUAL 0 OR node_version VERSION_LESS 20.19)
      set(missing "node ${node_version} is older than 20.19")
    elseif(NOT EXISTS ${dir}/node_modules/.package-lock.json)
      set(missing "frontend/node_modules is missing")
    endif()
  endif()
  if(missing)
    _suite_frontend_missing("${missing}")
    suite_embed_files(${target} NAMESPACE ${ARG_NAMESPACE} ROOT ${ARG_PLACEHOLDER})
    return()
  endif()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/* ${dir}/locales/*)
  set(config ${dir}/index.html ${dir}/package.json ${dir}/package-lock.json
      ${dir}/tsconfig.json ${dir}/vite.config.ts ${dir}/node_modules/.package-lock.json)
  # The build settings the front end reads (import.meta.env); the file
  # changes only with them, so that a change rebuilds the front end.
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/frontend_settings.txt)
  file(CONFIGURE OUTPUT ${settings} CONTENT "VITE_MAP_TILES_URL=${CORVANE_MAP_TILES_URL}\n")
  list(APPEND config ${settings})
  set(npm_env ${CMAKE_COMMAND} -E env "VITE_MAP_TILES_URL=${CORVANE_MAP_TILES_URL}" ${NPM_EXECUTABLE})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/frontend_dist.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${npm_env} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${dir}
    DEPENDS ${sources} ${config}
    COMMENT "Building the front end (frontend/dist)"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(frontend_dist DEPENDS ${stamp})
  suite_embed_files(${target} NAMESPACE ${ARG_NAMESPACE} ROOT ${dir}/dist AFTER ${stamp})

  # The pages of the browser tests, served with "corvane --frontend".
  file(GLOB_RECURSE e2e_pages CONFIGURE_DEPENDS ${dir}/e2e/pages/*)
  set(e2e_stamp ${CMAKE_CURRENT_BINARY_DIR}/frontend_e2e_dist.stamp)
  add_custom_command(
    OUTPUT ${e2e_stamp}
    COMMAND ${npm_env} run --silent build:e2e
    COMMAND ${CMAKE_COMMAND} -E touch ${e2e_stamp}
    WORKING_DIRECTORY ${dir}
    DEPENDS ${sources} ${config} ${e2e_pages} ${dir}/vite.e2e.config.ts
    COMMENT "Building the front end's browser test pages (frontend/e2e/dist)"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(frontend_e2e_dist ALL DEPENDS ${e2e_stamp})

  add_test(NAME frontend_unit_test COMMAND ${NPM_EXECUTABLE} run --silent test
           WORKING_DIRECTORY ${dir})
  add_test(NAME frontend_e2e_test COMMAND ${NODE_EXECUTABLE} e2e/run.mjs
           WORKING_DIRECTORY ${dir})
  set(e2e_env "CORVANE_BIN=$<TARGET_FILE:${ARG_PROGRAM}>")
  # The engine and its scene program make the feature database fixtures.
  if(TARGET quendar AND TARGET demo_views)
    list(APPEND e2e_env "QUENDAR_BIN=$<TARGET_FILE:quendar>" "DEMO_VIEWS_BIN=$<TARGET_FILE:demo_views>")
  endif()
  set_tests_properties(frontend_e2e_test PROPERTIES ENVIRONMENT "${e2e_env}" TIMEOUT 1500)
  set_tests_properties(frontend_unit_test PROPERTIES TIMEOUT 900)
endfunction()

# suite_frontend_licenses(<target> OUTPUT <file>)
#   Writes the licence list of the front end's production dependencies
#   (frontend/scripts/licenses.mjs) to <file> before <target> is built,
#   whenever the lock file changes. Without node or the installed packages
#   nothing is written.
function(suite_frontend_licenses target)
  cmake_parse_arguments(ARG "" "OUTPUT" "" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/frontend)
  if(NOT TARGET frontend_dist)
    return()
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${NODE_EXECUTABLE} scripts/licenses.mjs ${ARG_OUTPUT}
    WORKING_DIRECTORY ${dir}
    DEPENDS ${dir}/scripts/licenses.mjs ${dir}/package-lock.json ${dir}/node_modules/.package-lock.json
    COMMENT "Writing the front end's open-source licence list"
    VERBATIM)
  add_custom_target(${target}_licenses DEPENDS ${ARG_OUTPUT})
  add_dependencies(${target} ${target}_licenses)
endfunction()
