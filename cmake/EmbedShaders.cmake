# suite_embed_shaders(<target> NAMESPACE <ns> SHADERS <entry>...)
#
# Compiles GLSL shaders with glslc into SPIR-V and embeds them in <target>.
# The stage comes from the file's extension: ".vert", ".frag", else compute. An entry is either a file ("blur.comp", found by the name "blur")
# or "name=file.comp:DEF1,DEF2=3" to build a variant of one source with extra
# preprocessor definitions. The generated header "<target>_shaders.h" declares
#   std::optional<std::span<const uint32_t>> <ns>::FindShader(std::string_view)
#   std::vector<std::string_view> <ns>::ShaderNames()
# and is on <target>'s include path.
set(_SUITE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_spirv.cmake)

function(suite_embed_shaders target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "SHADERS" ${ARGN})
  if(NOT ARG_NAMESPACE)
    message(FATAL_ERROR "suite_embed_shaders: NAMESPACE is required")
  endif()
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(spv_dir ${CMAKE_CURRENT_BINARY_DIR}/spirv)
  file(MAKE_DIRECTORY ${gen_dir} ${spv_dir})

  set(spv_files "")
  set(names "")
  foreach(entry ${ARG_SHADERS})
    set(defines "")
    if(entry MATCHES "^([A-Za-z0-9_]+)=([^:]+)(:(.*))?$")
      set(name ${CMAKE_MATCH_1})
      set(file ${CMAKE_MATCH_2})
      if(CMAKE_MATCH_4)
        string(REPLACE "," ";" defines "${CMAKE_MATCH_4}")
      endif()
    else()
      set(file ${entry})
      get_filename_component(name ${entry} NAME_WE)
    endif()
    if(name IN_LIST names)
      message(FATAL_ERROR "suite_embed_shaders: shader name ${name} used twice in ${target}")
    endif()
    get_filename_component(src ${file} ABSOLUTE)
    set(define_flags "")
    foreach(d ${defines})
      list(APPEND define_flags -D${d})
    endforeach()
    get_filename_component(ext ${file} LAST_EXT)
    set(stage compute)
    if(ext STREQUAL ".vert")
      set(stage vert)
    elseif(ext STREQUAL ".frag")
      set(stage frag)
    endif()
    set(spv ${spv_dir}/${name}.spv)
    add_custom_command(
      OUTPUT ${spv}
      COMMAND ${GLSLC_EXECUTABLE} --target-env=vulkan1.3 -fshader-stage=${stage} -O
              ${define_flags} -MD -MF ${spv}.d -o ${spv} ${src}
      DEPENDS ${src}
      DEPFILE ${spv}.d
      COMMENT "Compiling shader ${name}"
      VERBATIM)
    list(APPEND spv_files ${spv})
    list(APPEND names ${name})
  endforeach()

  set(out_cc ${gen_dir}/${target}_shaders.cc)
  set(out_h ${gen_dir}/${target}_shaders.h)
  string(REPLACE ";" "|" names_arg "${names}")
  add_custom_command(
    OUTPUT ${out_cc} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DNAMES=${names_arg} -DSPV_DIR=${spv_dir}
            -DNAMESPACE=${ARG_NAMESPACE} -DOUT_CC=${out_cc} -DOUT_H=${out_h}
            -DHEADER_NAME=${target}_shaders.h -P ${_SUITE_EMBED_SCRIPT}
    DEPENDS ${spv_files} ${_SUITE_EMBED_SCRIPT}
    COMMENT "Embedding shaders of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cc} ${out_h})
  target_include_directories(${target} PUBLIC ${gen_dir})
endfunction()
