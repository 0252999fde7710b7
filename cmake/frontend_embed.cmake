# cmake -DDIR=<dir> -DNAME=<name> -DOUT=<file.S> -P frontend_embed.cmake
# Writes the assembler file carrying every file under DIR, as listed now:
# run after each build of the pages, so a bundle Vite adds or renames is in.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
file(GLOB_RECURSE files LIST_DIRECTORIES false "${DIR}/*")
if(NOT files)
  message(FATAL_ERROR "no built pages under ${DIR}")
endif()
kx_embed_dir_text("${DIR}" ${NAME} "${files}" content)
file(WRITE "${OUT}" "${content}")
