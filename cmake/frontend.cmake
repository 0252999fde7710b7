# The web front end: npm ci when the lock file changes, the list of bound
# methods from the back end's own registry, the type check, the lint of the
# import directions and the Vite build when a source changes; the built
# pages are carried in the executables that open them.
#
# The page's files are listed when they are built, not at configure time:
# Vite names the bundles, and a configure-time glob would miss a file the
# build adds. The embed is an object library outside kx_shell, because the
# bind list tool links kx_shell and the pages are typed from its output.

find_program(KX_NODE node)
find_program(KX_NPM npm)
if(NOT KX_NODE)
  set(KX_NODE node)
endif()
if(NOT KX_NPM)
  set(KX_NPM npm)
endif()

set(KX_FE_SRC ${PROJECT_SOURCE_DIR}/frontend)
set(KX_FE_BIN ${PROJECT_BINARY_DIR}/frontend)
set(KX_FE_DIST ${KX_FE_BIN}/dist)
set(KX_FE_BOUND ${KX_FE_BIN}/generated/bound.ts)
file(MAKE_DIRECTORY ${KX_FE_BIN}/generated ${KX_FE_BIN}/home)

# node_modules lives beside package.json, where Node's resolution finds it.
add_custom_command(OUTPUT ${KX_FE_BIN}/npm-ci.stamp
  COMMAND ${KX_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${KX_FE_BIN}/npm-ci.stamp
  DEPENDS ${KX_FE_SRC}/package-lock.json ${KX_FE_SRC}/package.json
  WORKING_DIRECTORY ${KX_FE_SRC}
  COMMENT "Installing the front end's packages")

# The bind list: every method of the main window's page with its number of
# arguments. The tool builds the window's services without starting them,
# in a home of its own so that nothing of the developer's is touched.
add_executable(kx_bindlist src/tools/bindlist.cpp)
target_link_libraries(kx_bindlist PRIVATE kx_shell)
target_link_options(kx_bindlist PRIVATE ${KX_TEST_LINK_OPTIONS})
add_custom_command(OUTPUT ${KX_FE_BOUND}
  COMMAND ${CMAKE_COMMAND} -E env HOME=${KX_FE_BIN}/home XDG_CONFIG_HOME=${KX_FE_BIN}/home/.config
          XDG_DATA_HOME=${KX_FE_BIN}/home/.local/share XDG_CACHE_HOME=${KX_FE_BIN}/home/.cache
          ${KX_NODE} ${KX_FE_SRC}/scripts/gen-bound.mjs $<TARGET_FILE:kx_bindlist> ${KX_FE_BOUND}
  DEPENDS kx_bindlist ${KX_FE_SRC}/scripts/gen-bound.mjs
  COMMENT "Listing the methods bound for the page")

# The type check sees the generated module through a config of the build
# tree that extends the source one.
file(WRITE ${KX_FE_BIN}/tsconfig.json.in "{
  \"extends\": \"${KX_FE_SRC}/tsconfig.json\",
  \"compilerOptions\": {
    \"paths\": { \"@kx/bound\": [\"./generated/bound.ts\"] },
    \"typeRoots\": [\"${KX_FE_SRC}/node_modules/@types\"],
    \"tsBuildInfoFile\": \"./tsbuildinfo\"
  }
}
")
configure_file(${KX_FE_BIN}/tsconfig.json.in ${KX_FE_BIN}/tsconfig.json COPYONLY)

file(GLOB_RECURSE kx_fe_sources CONFIGURE_DEPENDS
  ${KX_FE_SRC}/src/* ${KX_FE_SRC}/public/* ${KX_FE_SRC}/*.html)
set(kx_fe_configs ${KX_FE_SRC}/tsconfig.json ${KX_FE_SRC}/vite.config.ts ${KX_FE_SRC}/eslint.config.js
  ${KX_FE_SRC}/scripts/report-size.mjs ${PROJECT_SOURCE_DIR}/cmake/frontend_embed.cmake)
set(KX_FE_EMBED ${PROJECT_BINARY_DIR}/generated/kx_frontend.S)
set(kx_fe_env ${CMAKE_COMMAND} -E env KX_BOUND_TS=${KX_FE_BOUND} KX_FRONTEND_OUT=${KX_FE_DIST})
add_custom_command(OUTPUT ${KX_FE_BIN}/build.stamp ${KX_FE_EMBED}
  COMMAND ${KX_NODE} node_modules/typescript/bin/tsc -p ${KX_FE_BIN}/tsconfig.json --noEmit
  COMMAND ${kx_fe_env} ${KX_NODE} node_modules/eslint/bin/eslint.js --max-warnings 0 src
  COMMAND ${kx_fe_env} ${KX_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${KX_NODE} scripts/report-size.mjs ${KX_FE_DIST}
  COMMAND ${CMAKE_COMMAND} -DDIR=${KX_FE_DIST} -DNAME=kx_frontend -DOUT=${KX_FE_EMBED}
          -P ${PROJECT_SOURCE_DIR}/cmake/frontend_embed.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${KX_FE_BIN}/build.stamp
  DEPENDS ${KX_FE_BIN}/npm-ci.stamp ${KX_FE_BOUND} ${kx_fe_sources} ${kx_fe_configs}
  WORKING_DIRECTORY ${KX_FE_SRC}
  COMMENT "Building the front end")
add_custom_target(kx_frontend_build DEPENDS ${KX_FE_BIN}/build.stamp)

add_library(kx_frontend_embed OBJECT ${KX_FE_EMBED})
set_source_files_properties(${KX_FE_EMBED} PROPERTIES GENERATED ON LANGUAGE ASM
  OBJECT_DEPENDS ${KX_FE_BIN}/build.stamp)
add_dependencies(kx_frontend_embed kx_frontend_build)

# Every executable that links kx_shell (the launcher and the tests that run
# its windows) carries the pages, but the bind list tool the pages are typed
# from; other programs see no pages (the table is weak in assets.cpp).
function(kx_frontend_carry)
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR t STREQUAL "kx_bindlist")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT libs OR NOT "kx_shell" IN_LIST libs)
      continue()
    endif()
    target_link_libraries(${t} PRIVATE kx_frontend_embed)
  endforeach()
  # The embed test compares the carried pages with the built ones.
  if(TARGET test_shell)
    target_compile_definitions(test_shell PRIVATE KX_FRONTEND_DIST="${KX_FE_DIST}")
  endif()
endfunction()
cmake_language(DEFER CALL kx_frontend_carry)

# The front end's unit tests, one ctest test per file, named after its
# folder and file: frontend.Unit.<folder>.<file>.
file(GLOB_RECURSE kx_fe_tests CONFIGURE_DEPENDS ${KX_FE_SRC}/src/*.test.ts ${KX_FE_SRC}/src/*.test.tsx)
foreach(f ${kx_fe_tests})
  get_filename_component(n ${f} NAME)
  string(REGEX REPLACE "\\.test\\.tsx?$" "" n "${n}")
  get_filename_component(dir ${f} DIRECTORY)
  get_filename_component(dir ${dir} NAME)
  add_test(NAME frontend.Unit.${dir}.${n}
    COMMAND ${kx_fe_env} ${KX_NODE} node_modules/vitest/vitest.mjs run --reporter=dot ${f}
    WORKING_DIRECTORY ${KX_FE_SRC})
endforeach()
