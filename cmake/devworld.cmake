# The development world (tools/devworld): a python3 program, nothing to
# build. Its test runs the launcher's own clients against it, and the built
# executable in QA mode under a private display.
kx_test(devworld DEPS kx_shell WRAP test-desktop.sh)
if(TARGET test_devworld AND TARGET kestrova)
  kx_test_runs(test_devworld kestrova)
endif()
