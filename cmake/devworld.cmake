# The development world (tools/devworld): a python3 program, nothing to
# build. Its test runs the launcher's own clients against it, and the built
# executable in QA mode under a private display.
# What the world builds from the machine's JDK (the game jar, the loader,
# a Java runtime) is made once before any test starts a world: built on a
# launcher's first request, the runtime's link outlasted that request's
# time-out on a loaded machine.
add_test(NAME devworld.Files COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/devworld/devworld.py --prebuild)
set_tests_properties(devworld.Files PROPERTIES FIXTURES_SETUP kx_devworld_files TIMEOUT 900)
kx_test(devworld DEPS kx_shell WRAP test-desktop.sh FIXTURES kx_devworld_files)
if(TARGET test_devworld AND TARGET kestrova)
  kx_test_runs(test_devworld kestrova)
endif()
