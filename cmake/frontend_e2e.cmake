# The pages' tests in the real web view: the built executable under a
# private display in QA mode, against the development world, driven as a
# user drives it. Each test is FrontendE2E.<Area>.<Case>; its screenshots
# go to <build>/screenshots/<Area>.<Case>/.
kx_test(FrontendE2E DIRS frontend_e2e DEPS kx_platform WRAP test-desktop.sh FIXTURES kx_devworld_files)
if(TARGET test_FrontendE2E AND TARGET kestrova)
  kx_test_runs(test_FrontendE2E kestrova)
  add_dependencies(test_FrontendE2E kestrova)
  # Preloaded into the launcher under test to record changes of its
  # environment; loaded before any sanitizer runtime, so none goes in.
  add_library(kx_envwatch MODULE ${PROJECT_SOURCE_DIR}/tests/frontend_e2e/support/envwatch.c)
  target_link_libraries(kx_envwatch PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(kx_envwatch PRIVATE -fno-sanitize=all)
  target_link_options(kx_envwatch PRIVATE -fno-sanitize=all)
  set_target_properties(kx_envwatch PROPERTIES OUTPUT_NAME envwatch PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  add_dependencies(test_FrontendE2E kx_envwatch)
endif()
# The pages' benchmark drives the launcher through the same support; the
# benchmarks are defined at the end of the top file, so this runs then.
function(kx_frontend_bench_support)
  if(TARGET bench_frontend)
    target_sources(bench_frontend PRIVATE ${PROJECT_SOURCE_DIR}/tests/frontend_e2e/support/page.cpp)
    if(TARGET kestrova)
      add_dependencies(bench_frontend kestrova)
    endif()
  endif()
endfunction()
cmake_language(DEFER CALL kx_frontend_bench_support)
# Page tests that must run alone (Area.Case), each with the reason beside
# it; none needs to now. Read by ctest after the listed tests, so the names
# exist by then.
set(KX_E2E_ALONE)
set(kx_alone_file "${CMAKE_CURRENT_BINARY_DIR}/frontend_e2e_alone.cmake")
set(kx_alone_text "")
foreach(t ${KX_E2E_ALONE})
  string(APPEND kx_alone_text "set_tests_properties(FrontendE2E.${t} PROPERTIES RUN_SERIAL TRUE)\n")
endforeach()
file(WRITE "${kx_alone_file}" "${kx_alone_text}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${kx_alone_file}")
