# Whole runs of both separator programs on a 30 s recording with generated complete models, at
# 1, 2 and 4 threads, against single-threaded OpenBLAS sgemm measured in the same run. A
# benchmark, not a test: it takes minutes.
add_executable(separator_programs_bench SeparatorProgramsBench.cpp)
target_link_libraries(separator_programs_bench PRIVATE separator benchmark::benchmark)
target_compile_definitions(separator_programs_bench PRIVATE
  TQ_SEPARATOR="$<TARGET_FILE:tonequill-separator>"
  TQ_MODELGEN="$<TARGET_FILE:tq-modelgen>")
add_dependencies(separator_programs_bench tonequill-separator tq-modelgen)
target_compile_definitions(separator_programs_bench PRIVATE TQ_DRUMSEP="$<TARGET_FILE:tonequill-drumsep>")
add_dependencies(separator_programs_bench tonequill-drumsep)
# The same four-source network run by PyTorch, for the comparison at 4 threads.
target_compile_definitions(separator_programs_bench PRIVATE
  TQ_TORCH_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/torch_reference_run.py")
tq_warnings(separator_programs_bench)
