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
