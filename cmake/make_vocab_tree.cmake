# Script mode: builds the small vocabulary tree that the desktop build puts
# among corvane's resources (static/vocab/vocab_large.bin), from rendered
# views of the synthetic test scene:
#   cmake -DQUENDAR=<engine> -DFIXTURE=<corvane_chunk_fixture> -DOUT=<tree>
#         -P make_vocab_tree.cmake
# It is only good enough for the tests and small chunks; a tree built from
# real photographs belongs there for real use (see the README).
get_filename_component(out_dir ${OUT} DIRECTORY)
set(work ${out_dir}/vocab_work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
set(ENV{CORVANE_ALLOW_CPU_GPU} 1)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vocabulary tree: `${ARGN}` failed (${status}):\n${out}")
  endif()
endfunction()

run(${FIXTURE} ${work} --views 6)
file(GLOB images RELATIVE ${work}/images ${work}/images/*.jpg)
set(config "{\"cameras\": {\"c\": {\"model\": \"SIMPLE_RADIAL\", \"params\": \"260,160,120,0\"}}, \"images\": {")
set(separator "")
foreach(image ${images})
  string(APPEND config "${separator}\"${work}/images/${image}\": \"c\"")
  set(separator ", ")
endforeach()
file(WRITE ${work}/camera_config.json "${config}}}")
run(${QUENDAR} database_creator --database_path ${work}/database.db)
run(${QUENDAR} feature_extractor --database_path ${work}/database.db --image_path ${work}/images
    --camera_config_path ${work}/camera_config.json --SiftExtraction.max_num_features 600)
run(${QUENDAR} vocab_tree_builder --database_path ${work}/database.db --vocab_tree_path ${OUT}.tmp
    --num_visual_words 100 --num_iterations 10 --num_rounds 1 --num_threads 2)
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE_RECURSE ${work})
