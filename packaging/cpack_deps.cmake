# Included by cpack for each package kind: the runtime dependencies of the
# launcher, worked out from the shared libraries its ELF files need (the
# executable, the GStreamer module it carries and writes out at start, and
# the stub standing for the libraries it loads when it needs them).
if(CPACK_GENERATOR STREQUAL "DEB")
  # dpkg-shlibdeps maps each library to its package and the version its
  # symbols need; it wants a source package's folder to run in.
  set(dir "${CPACK_PACKAGE_DIRECTORY}/_kx_shlibdeps")
  file(MAKE_DIRECTORY "${dir}/debian")
  file(TOUCH "${dir}/debian/control")
  set(args "")
  foreach(f ${KX_PACKAGE_ELF_FILES})
    list(APPEND args "-e${f}")
  endforeach()
  execute_process(COMMAND dpkg-shlibdeps -O ${args} WORKING_DIRECTORY "${dir}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${err}")
  endif()
  string(REGEX REPLACE ".*shlibs:Depends=([^\n]*).*" "\\1" deps "${out}")
  # Not a library the launcher links: the GStreamer plugin with the H.264
  # decoder the web view plays broadcasts with.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${deps}, gstreamer1.0-libav")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # rpmbuild finds what the packaged executable needs itself; the files
  # that are not in the package are told to it in its own notation.
  string(REPLACE ";" "\n" list "${KX_PACKAGE_RUNTIME_ONLY}\n")
  file(WRITE "${CPACK_PACKAGE_DIRECTORY}/_kx_elfdeps.in" "${list}")
  execute_process(COMMAND /usr/lib/rpm/elfdeps --requires INPUT_FILE "${CPACK_PACKAGE_DIRECTORY}/_kx_elfdeps.in"
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR out STREQUAL "")
    message(FATAL_ERROR "elfdeps found nothing in ${KX_PACKAGE_RUNTIME_ONLY}")
  endif()
  string(STRIP "${out}" out)
  string(REPLACE "\n" ", " CPACK_RPM_PACKAGE_REQUIRES "${out}")
  # The web view's H.264 decoder, as the distributions name its plugin.
  string(APPEND CPACK_RPM_PACKAGE_REQUIRES
    ", (gstreamer1-plugin-libav or gstreamer1-plugin-openh264 or gstreamer-plugins-libav)")
endif()
