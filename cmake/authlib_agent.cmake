# The authlib-injector agent the launcher carries. KX_AUTHLIB_JAR names a
# release to carry as it is; without one, our own agent is compiled from
# src/backend/velkapi/authlib/agent with javac and packed with jar. It
# targets Java 8, the oldest runtime a game version asks for.
set(KX_AUTHLIB_JAR "" CACHE FILEPATH "authlib-injector jar to carry instead of the launcher's own agent")

function(kx_authlib_agent out_var)
  if(KX_AUTHLIB_JAR)
    set(${out_var} "${KX_AUTHLIB_JAR}" PARENT_SCOPE)
    return()
  endif()
  find_package(Java 11 REQUIRED COMPONENTS Development)
  set(src "${PROJECT_SOURCE_DIR}/src/backend/velkapi/authlib/agent")
  file(GLOB_RECURSE java CONFIGURE_DEPENDS "${src}/*.java")
  set(work "${PROJECT_BINARY_DIR}/authlib-agent")
  set(jar "${work}/authlib.jar")
  add_custom_command(OUTPUT "${jar}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${work}/classes"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${work}/classes"
    COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn --release 8 -encoding UTF-8 -d "${work}/classes" ${java}
    COMMAND ${Java_JAR_EXECUTABLE} cfm "${jar}" "${src}/MANIFEST.MF" -C "${work}/classes" .
    DEPENDS ${java} "${src}/MANIFEST.MF"
    COMMENT "Building the authlib-injector agent"
    VERBATIM)
  # A target of its own with no dependencies: as a command of the library
  # that carries it, it would wait for every library below that one, and
  # everything above would wait for it.
  add_custom_target(kx_authlib_agent_jar DEPENDS "${jar}")
  set(${out_var} "${jar}" PARENT_SCOPE)
endfunction()
