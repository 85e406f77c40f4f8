# brinmoor_embed(<out-cpp> <namespace> <file>...)
# Turns files into a C++ source that defines, in <namespace>,
#   std::span<const brinmoor::EmbeddedFile> Files();
# with each file's base name and bytes, sorted by name.
function(brinmoor_embed out ns)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} "-DFILES=${files}"
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${ns}"
    VERBATIM)
endfunction()
