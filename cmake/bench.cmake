# Benchmarks: every bench/<name>_bench.cpp becomes bench_<name>, linked with
# the top library (and so with everything below it) plus the test support.
file(GLOB KX_BENCHES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src ${KX_BENCHES})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_bench$" "" name ${stem})
  add_executable(bench_${name} ${src} ${KX_SANITIZE_SOURCES})
  target_link_libraries(bench_${name} PRIVATE kx_shell kx_test_support)
  target_precompile_headers(bench_${name} REUSE_FROM kx_core)
endforeach()
