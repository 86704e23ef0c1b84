# suite_embed_files(<target> NAMESPACE <ns> ROOT <folder>)
#
# Embeds every file below <folder> in <target>. The generated header
# "<target>_files.h" declares
#   platform::webview::FileTable <ns>::Files()
# (a table of relative path, MIME type and bytes; see
# platform/webview/embedded_files.h) and is on <target>'s include path.
# Files added to or removed from <folder> are picked up on the next build.
set(_SUITE_EMBED_FILES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(suite_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;ROOT" "" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_ROOT)
    message(FATAL_ERROR "suite_embed_files: NAMESPACE and ROOT are required")
  endif()
  get_filename_component(root ${ARG_ROOT} ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/*)
  set(relative "")
  foreach(file ${files})
    file(RELATIVE_PATH rel ${root} ${file})
    list(APPEND relative ${rel})
  endforeach()
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${gen_dir})
  set(out_cc ${gen_dir}/${target}_files.cc)
  set(out_h ${gen_dir}/${target}_files.h)
  string(REPLACE ";" "|" files_arg "${relative}")
  add_custom_command(
    OUTPUT ${out_cc} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DFILES=${files_arg} -DNAMESPACE=${ARG_NAMESPACE}
            -DOUT_CC=${out_cc} -DOUT_H=${out_h} -DHEADER_NAME=${target}_files.h
            -P ${_SUITE_EMBED_FILES_SCRIPT}
    DEPENDS ${files} ${_SUITE_EMBED_FILES_SCRIPT}
    COMMENT "Embedding the files of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cc} ${out_h})
  target_include_directories(${target} PUBLIC ${gen_dir})
endfunction()
