# Benchmarks: every bench/<name>_bench.cpp becomes bench_<name>, linked with
# the top library (and so with everything below it) plus the test support.
# They are built by the target `benches` rather than by default: `make bench`
# builds them, and `make test` builds them beside the running tests, whose
# waits leave cores idle.
file(GLOB KX_BENCHES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*_bench.cpp)
add_custom_target(benches)
foreach(src ${KX_BENCHES})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_bench$" "" name ${stem})
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${src} ${KX_SANITIZE_SOURCES})
  add_dependencies(benches bench_${name})
  target_link_libraries(bench_${name} PRIVATE kx_shell kx_test_support)
  target_link_options(bench_${name} PRIVATE ${KX_TEST_LINK_OPTIONS})
  # Optimised as the libraries are, since the baselines they are measured
  # against live in these files; but without line tables, which the link
  # strips again.
  if(NOT KX_SANITIZE)
    target_compile_options(bench_${name} PRIVATE -g0)
  endif()
  target_precompile_headers(bench_${name} REUSE_FROM kx_core)
  if(TARGET kx_yamux_peer)
    add_dependencies(bench_${name} kx_yamux_peer)
  endif()
endforeach()
