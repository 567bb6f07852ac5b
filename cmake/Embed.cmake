# quellora_embed(<name> <output.cpp> <files...>)
# Compiles files into the program as byte arrays, looked up by base name through
# quellora::embedded::find (src/util/embedded.hpp). Regenerated when an input changes.
function(quellora_embed name output)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DFILES=${files}" -DSYMBOL=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedScript.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedScript.cmake
    COMMENT "Embedding ${name}"
    VERBATIM)
endfunction()

# quellora_embed_tree(<function> <output.cpp> <directory>)
# Compiles every file under <directory> into the program, keyed by "/relative/path" and returned
# by quellora::embedded::<function>(). Regenerated when a file is added, removed or changed.
function(quellora_embed_tree function output directory)
  if(NOT TARGET quellora_embed_tree_tool)
    add_executable(quellora_embed_tree_tool ${CMAKE_SOURCE_DIR}/cmake/embed_tree.cpp)
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${directory}/*)
  add_custom_command(
    OUTPUT ${output}
    COMMAND quellora_embed_tree_tool ${output} ${function} ${directory}
    DEPENDS ${files} quellora_embed_tree_tool
    COMMENT "Embedding ${directory}")
endfunction()
