# The pages' tests in the real web view: the built executable under a
# private display in QA mode, against the development world, driven as a
# user drives it. Each test is FrontendE2E.<Area>.<Case>; its screenshots
# go to <build>/screenshots/<Area>.<Case>/.
kx_test(FrontendE2E DIRS frontend_e2e DEPS kx_platform WRAP test-desktop.sh)
if(TARGET test_FrontendE2E AND TARGET kestrova)
  kx_test_runs(test_FrontendE2E kestrova)
  add_dependencies(test_FrontendE2E kestrova)
endif()
