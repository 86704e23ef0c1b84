# suite_embed_files(<target> NAMESPACE <ns> ROOT <folder> [AFTER <file>])
#
# Embeds every file below <folder> in <target>. The generated header
# "<target>_files.h" declares
#   platform::webview::FileTable <ns>::Files()
# (a table of relative path, MIME type and bytes; see
# platform/webview/embedded_files.h) and is on <target>'s include path.
#
# The bytes are assembled in with one `.incbin` per file, so embedding tens
# of megabytes costs no more than copying them. The folder is listed when
# the table is generated:
# - without AFTER, the files found at configure time are its inputs; files
#   added to or removed from <folder> are picked up on the next build;
# - with AFTER, <file> is the output of the step that fills <folder> (its
#   file names are known only once that step has run): the table is made
#   again whenever <file> changes.
# The generated assembly names every file with its content hash, so a
# changed file reassembles the object even where the list stays the same.
enable_language(ASM)
set(_SUITE_EMBED_FILES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(suite_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;ROOT;AFTER" "" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_ROOT)
    message(FATAL_ERROR "suite_embed_files: NAMESPACE and ROOT are required")
  endif()
  get_filename_component(root ${ARG_ROOT} ABSOLUTE)
  if(ARG_AFTER)
    set(inputs ${ARG_AFTER})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${root}/*)
  endif()
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${gen_dir})
  set(out_cc ${gen_dir}/${target}_files.cc)
  set(out_h ${gen_dir}/${target}_files.h)
  set(out_s ${gen_dir}/${target}_files.s)
  string(REPLACE "::" "_" symbol_prefix "${ARG_NAMESPACE}")
  add_custom_command(
    OUTPUT ${out_cc} ${out_h} ${out_s}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DNAMESPACE=${ARG_NAMESPACE}
            -DSYMBOL_PREFIX=${symbol_prefix}_file_
            -DOUT_CC=${out_cc} -DOUT_H=${out_h} -DOUT_S=${out_s} -DHEADER_NAME=${target}_files.h
            -P ${_SUITE_EMBED_FILES_SCRIPT}
    DEPENDS ${inputs} ${_SUITE_EMBED_FILES_SCRIPT}
    COMMENT "Embedding the files of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cc} ${out_h} ${out_s})
  target_include_directories(${target} PUBLIC ${gen_dir})
endfunction()
