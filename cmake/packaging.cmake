# The launcher as a desktop program: `make install` (CMake's install rules,
# component "launcher", DESTDIR and prefix honoured) and the .deb and .rpm
# that `make package` builds from the same rules with CPack.
if(NOT TARGET kestrova)
  return()
endif()

set(KX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(KX_APP_ID com.kestrova.launcher)

# The version is the one the launcher reports about itself, kept in one
# place in the source; a change there configures anew.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/process.cpp kx_version_line REGEX "buildVersion = \"")
string(REGEX REPLACE ".*buildVersion = \"([^\"]+)\".*" "\\1" KX_PACKAGE_VERSION "${kx_version_line}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/process.cpp)
# The release date the desktop metadata shows: the day that version was set.
find_package(Git QUIET)
set(kx_release_date "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs -- src/process.cpp
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE kx_release_date
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT kx_release_date)
  string(TIMESTAMP kx_release_date "%Y-%m-%d" UTC)
endif()
set(KX_RELEASE_DATE "${kx_release_date}")

set(kx_pkg_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${KX_PACKAGING_DIR}/${KX_APP_ID}.metainfo.xml.in ${kx_pkg_out}/${KX_APP_ID}.metainfo.xml @ONLY)

# The icon at the hicolor theme's usual sizes, drawn from the one SVG.
find_program(KX_RSVG_CONVERT rsvg-convert)
set(KX_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(kx_icon_svg ${KX_PACKAGING_DIR}/icons/${KX_APP_ID}.svg)
set(kx_icon_pngs "")
if(KX_RSVG_CONVERT)
  foreach(size ${KX_ICON_SIZES})
    set(png ${kx_pkg_out}/icons/${size}x${size}/apps/${KX_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${kx_pkg_out}/icons/${size}x${size}/apps
      COMMAND ${KX_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${kx_icon_svg}
      DEPENDS ${kx_icon_svg} VERBATIM)
    list(APPEND kx_icon_pngs ${png})
  endforeach()
else()
  message(WARNING "rsvg-convert not found (librsvg2-bin): the install rules carry no PNG icons")
endif()
add_custom_target(kx_package_icons ALL DEPENDS ${kx_icon_pngs})

# The launcher loads WebKitGTK only when it opens its first web view, so
# the executable does not name it; this stub links what the web view's
# headers belong to, and its needs stand for those the launcher has at
# run time when the dependencies are worked out.
# It is part of every build, for the package tests that `make test` runs.
add_library(kx_runtime_loaded SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_link_libraries(kx_runtime_loaded PRIVATE deps::webkit)
target_link_options(kx_runtime_loaded PRIVATE -Wl,--no-as-needed)
set_target_properties(kx_runtime_loaded PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${kx_pkg_out})
# Everything the install rules and the packages take, and nothing more:
# `make install` and `make package` build only these.
add_custom_target(kx_package_inputs DEPENDS kestrova kx_gst_kxsrc kx_runtime_loaded kx_package_icons)

# ---- install rules (component "launcher")
include(GNUInstallDirs)
install(PROGRAMS $<TARGET_FILE:kestrova> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME KestrovaLauncher
  COMPONENT launcher)
# `cmake --install --strip` and CPack strip the executable: install(PROGRAMS)
# has no strip step of its own, and the symbol tables are half its size.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/KestrovaLauncher\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT launcher)
install(FILES ${KX_PACKAGING_DIR}/${KX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT launcher)
install(FILES ${kx_pkg_out}/${KX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
  COMPONENT launcher)
install(FILES ${kx_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT launcher)
if(KX_RSVG_CONVERT)
  foreach(size ${KX_ICON_SIZES})
    install(FILES ${kx_pkg_out}/icons/${size}x${size}/apps/${KX_APP_ID}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT launcher)
  endforeach()
endif()

# ---- packages
set(KX_PACKAGE_MAINTAINER "Kestrova launcher developers <launcher@kestrova.invalid>" CACHE STRING
  "Maintainer named in the .deb and .rpm packages")
configure_file(${KX_PACKAGING_DIR}/refresh-desktop-caches.sh ${kx_pkg_out}/deb/postinst COPYONLY)
configure_file(${KX_PACKAGING_DIR}/refresh-desktop-caches.sh ${kx_pkg_out}/deb/postrm COPYONLY)
set(CPACK_PACKAGE_NAME kestrova-launcher)
set(CPACK_PACKAGE_VENDOR Kestrova)
set(CPACK_PACKAGE_VERSION ${KX_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${KX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Launcher for Minecraft: Java Edition with friends, mods and packs")
set(CPACK_PACKAGE_DESCRIPTION "Installs any release of Minecraft: Java Edition with its Java runtime and
mod loaders, keeps modded packs, finds mods, launches the game and plays with
friends: messages, voice calls and shared worlds.")
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};kestrova;launcher;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kx_pkg_out}/deb/postinst ${kx_pkg_out}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Amusements/Games")
# No build-id links: they would be the only files outside the launcher's own.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${KX_PACKAGING_DIR}/refresh-desktop-caches.sh)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${KX_PACKAGING_DIR}/refresh-desktop-caches.sh)
# The folders every system has are not the package's own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/applications /usr/share/metainfo
  /usr/share/icons /usr/share/icons/hicolor)
foreach(size ${KX_ICON_SIZES})
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/icons/hicolor/${size}x${size}
    /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/icons/hicolor/scalable
  /usr/share/icons/hicolor/scalable/apps)
# Dependencies are worked out when a package is made (packaging/cpack_deps.cmake).
set(KX_PACKAGE_ELF_FILES $<TARGET_FILE:kestrova> $<TARGET_FILE:kx_gst_kxsrc> $<TARGET_FILE:kx_runtime_loaded>)
file(GENERATE OUTPUT ${kx_pkg_out}/cpack_project.cmake CONTENT
"set(KX_PACKAGE_ELF_FILES \"${KX_PACKAGE_ELF_FILES}\")
set(KX_PACKAGE_RUNTIME_ONLY \"$<TARGET_FILE:kx_gst_kxsrc>;$<TARGET_FILE:kx_runtime_loaded>\")
include(\"${KX_PACKAGING_DIR}/cpack_deps.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${kx_pkg_out}/cpack_project.cmake)
include(CPack)

# ---- tests
# The packages are made once per test run, from the executable as built;
# the tests that read them wait for that. A sanitizer build is no release
# and makes none.
if(KX_SANITIZE)
  return()
endif()
set(kx_pkg_test_dir ${PROJECT_BINARY_DIR}/packaging-test)
set(kx_pkg_test ${PROJECT_SOURCE_DIR}/tests/packaging/packaging_test.py)
add_test(NAME packaging.BuildPackages
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/build_packages.sh ${PROJECT_BINARY_DIR} ${kx_pkg_test_dir})
set_tests_properties(packaging.BuildPackages PROPERTIES FIXTURES_SETUP kx_packages)
# name, unittest selector, and how it runs: alone, or as root in a private
# mount and network namespace (with the tests' display and D-Bus session).
set(kx_pkg_tests
  "InstallRules|InstallRules|plain"
  "Packages.Deb|Packages.test_deb_holds_the_files_scripts_and_dependencies|plain"
  "Packages.Rpm|Packages.test_rpm_holds_the_files_scripts_and_requirements|plain"
  "EndToEnd.Console|EndToEnd.test_console_runs_help_and_exit|namespace"
  "EndToEnd.DeepLinks|EndToEnd.test_desktop_session_opens_kestrova_links_in_the_running_launcher|desktop"
  "EndToEnd.SelfUpdate|EndToEnd.test_self_update_installs_the_signed_next_package_and_restarts_it|desktop"
  "EndToEnd.SelfUpdateRefusesAStrangeKey|EndToEnd.test_self_update_refuses_a_package_signed_with_another_key|desktop")
foreach(t ${kx_pkg_tests})
  string(REPLACE "|" ";" t "${t}")
  list(GET t 0 name)
  list(GET t 1 selector)
  list(GET t 2 how)
  set(cmd /usr/bin/python3 ${kx_pkg_test} -v ${selector})
  if(how STREQUAL "namespace")
    set(cmd unshare --mount --net --propagation private ${cmd})
  elseif(how STREQUAL "desktop")
    set(cmd unshare --mount --net --propagation private bash ${PROJECT_SOURCE_DIR}/scripts/test-desktop.sh ${cmd})
  endif()
  add_test(NAME packaging.${name} COMMAND ${cmd})
  set_tests_properties(packaging.${name} PROPERTIES FIXTURES_REQUIRED kx_packages
    ENVIRONMENT "KX_SOURCE_DIR=${PROJECT_SOURCE_DIR};KX_BUILD_DIR=${PROJECT_BINARY_DIR};KX_TEST_PACKAGES=${kx_pkg_test_dir}")
endforeach()
