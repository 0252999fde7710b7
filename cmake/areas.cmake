# kx_library(name [NOPCH] DIRS <dirs under src/> DEPS <targets>)
# Sources are globbed so a new file in an area needs no edit here.
function(kx_library name)
  cmake_parse_arguments(A "NOPCH" "" "DIRS;FLATDIRS;DEPS;FILES;EXCLUDE" ${ARGN})
  set(srcs ${A_FILES})
  # FLATDIRS: only the folder's own files (a package whose sub-folders are
  # other packages, possibly of other areas).
  foreach(d ${A_FLATDIRS})
    file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  # The entry point belongs to the executable, not to a library.
  list(FILTER srcs EXCLUDE REGEX "/src/(\\./)?main\\.cpp$")
  # EXCLUDE: folders, or single files another library compiles.
  foreach(x ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/src/${x}(/|$)")
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  # Each batch of a library instantiates again what its files share (the
  # JSON codec, the bindings' templates): a library's second batch cost
  # 8-11 CPU-s of that alone. Most libraries are one batch.
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 28)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  # NOPCH: a library whose batches start at once, while the shared header
  # is still being built, instead of waiting for it with most cores idle.
  # (The core's header list reaches every dependent, which would otherwise
  # build a header of its own from it.)
  if(A_NOPCH)
    set_target_properties(${name} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  elseif(NOT name STREQUAL "kx_core")
    target_precompile_headers(${name} REUSE_FROM kx_core)
  endif()
endfunction()

# Test code is compiled for a quick build, not for speed: what it tests is
# in the libraries, which keep the release optimisation and line tables.
# Half of the build is test code; at -Og without debug information it
# compiles in under half the time of -O2 -g1. The sanitizer build keeps
# line tables in test code too, for its reports.
set(KX_TEST_CODE_OPTIONS -Og)
if(NOT KX_SANITIZE)
  list(APPEND KX_TEST_CODE_OPTIONS -g0)
endif()
# Test and benchmark executables are linked without the libraries' line
# tables: they are two thirds of each file (about 100 MB apiece), a build
# would write some ten gigabytes of them, and nothing reads them. The
# shipped executable keeps its own; the sanitizer build keeps them for its
# reports.
set(KX_TEST_LINK_OPTIONS)
if(NOT KX_SANITIZE)
  set(KX_TEST_LINK_OPTIONS -Wl,--strip-debug)
endif()

# The tests run python3 scripts and peers that use Debian's packages (the
# ones scripts/deps.sh installs), so they run Debian's interpreter: a
# python3 found first on PATH may be another installation's without them,
# or a version manager's shim, which cost 0.13 s a start (ten times the
# interpreter's own) and the suite some 500 starts.
find_program(KX_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin /bin NO_DEFAULT_PATH)
set(KX_TEST_PATH_DIR ${PROJECT_BINARY_DIR}/test-path)
if(KX_SYSTEM_PYTHON)
  file(MAKE_DIRECTORY ${KX_TEST_PATH_DIR})
  file(CREATE_LINK ${KX_SYSTEM_PYTHON} ${KX_TEST_PATH_DIR}/python3 SYMBOLIC)
endif()

function(kx_test_support)
  file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(kx_test_support STATIC ${s} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(kx_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kx_test_support PUBLIC kx_platform GTest::gtest GTest::gmock)
  target_compile_options(kx_test_support PRIVATE ${KX_TEST_CODE_OPTIONS})
  # The tests' own precompiled header: the core's list plus the test
  # framework every test file parses, built with the tests' flags so that
  # every test target can reuse it.
  target_precompile_headers(kx_test_support PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# kx_test(area DEPS ...): every tests/<area>/*.cpp in one binary, each test
# registered with CTest so they run in parallel. LABELS marks suites that need
# a display or a session bus (run under xvfb-run / dbus-run-session).
function(kx_test area)
  cmake_parse_arguments(A "" "WRAP" "DEPS;DIRS;FLATDIRS;FIXTURES" ${ARGN})
  if(NOT A_DIRS AND NOT A_FLATDIRS)
    set(A_DIRS ${area})
  endif()
  set(srcs)
  # FLATDIRS: only the folder's own files, when its sub-folders hold other
  # areas' tests.
  foreach(d ${A_FLATDIRS})
    file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${area}")
  add_executable(${tname} ${srcs} ${KX_SANITIZE_SOURCES})
  # Test files share their fixtures, fakes and gtest's templates: larger
  # batches than the libraries', whose batches are on the way to the links.
  set_target_properties(${tname} PROPERTIES UNITY_BUILD_BATCH_SIZE 24)
  target_link_libraries(${tname} PRIVATE ${A_DEPS} kx_test_support GTest::gtest_main)
  target_compile_options(${tname} PRIVATE ${KX_TEST_CODE_OPTIONS})
  target_link_options(${tname} PRIVATE ${KX_TEST_LINK_OPTIONS})
  target_precompile_headers(${tname} REUSE_FROM kx_test_support)
  set(launcher)
  set(launcher_args)
  # FIXTURES: a ctest fixture (set up by a test of its own) every test of
  # the binary needs first. The test files written at discovery give a
  # list's items as arguments of their own, so only one-item values go
  # through the discovery's properties; the environment comes after it.
  if(A_FIXTURES)
    set(launcher_args FIXTURES_REQUIRED ${A_FIXTURES})
  endif()
  if(A_WRAP)
    set(launcher ${PROJECT_SOURCE_DIR}/scripts/${A_WRAP})
  endif()
  # gtest_discover_tests reads the emulator when called: set it first so
  # every test runs under the wrapper.
  if(A_WRAP)
    set_property(TARGET ${tname} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  endif()
  # NO_PRETTY_VALUES: a parameterised test is named by its generated
  # name or index alone. Otherwise the name takes gtest's "  # GetParam()
  # = ..." comment or the printed value, spaces included, and ctest, which
  # reads its timings file split at spaces, never finds such a test's
  # duration: it then starts the long ones among them last.
  # The tests are listed when the binary links, beside the rest of the
  # build: listed when ctest starts, the sixty-odd binaries ran one after
  # another for 6-14 s while every core but one waited. The time-out is wide
  # because a listing then runs under the build's own load.
  gtest_discover_tests(${tname}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES
    TEST_PREFIX "${area}."
    PROPERTIES ${launcher_args})
  # The environment is set on the discovered tests by a file ctest reads
  # after theirs (the discovery names them in <target>_TESTS): given to the
  # discovery, the two-item ENVIRONMENT reached every test as its first item
  # alone, and the PATH change as the value of a property named after the
  # second.
  set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${tname}_environment.cmake")
  file(WRITE "${env_file}"
    "if(${tname}_TESTS)\n"
    "  set_tests_properties(\${${tname}_TESTS} PROPERTIES\n"
    "    ENVIRONMENT [==[KX_SOURCE_DIR=${PROJECT_SOURCE_DIR};KX_BINARY_DIR=${PROJECT_BINARY_DIR}]==]\n"
    "    ENVIRONMENT_MODIFICATION [==[PATH=path_list_prepend:${KX_TEST_PATH_DIR}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
endfunction()

# kx_test_runs(<test> <executable>...): the test starts these programs, so
# they must be built before it links. As a link dependency rather than a
# target dependency, the test's own files compile meanwhile instead of
# waiting for the whole executable.
function(kx_test_runs test)
  foreach(exe ${ARGN})
    set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${exe}>)
  endforeach()
endfunction()
