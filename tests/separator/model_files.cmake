# Model files: readers and widening, the two loaders against generated files, and the
# generator itself.
tq_add_gtest(test_model_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_file.cpp LIBS separator)
tq_add_gtest(test_model_loaders SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_loaders.cpp
  LIBS separator tq_modelgen)
target_compile_definitions(test_model_loaders PRIVATE TQ_MODELGEN="$<TARGET_FILE:tq-modelgen>")
add_dependencies(test_model_loaders tq-modelgen)
# Complete 50-160 MB files: too heavy for the sanitizer run (see the file's head).
tq_add_gtest(test_model_complete SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_complete.cpp
  LIBS separator tq_modelgen LABELS slow)
tq_add_gtest(test_model_generator SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_generator.cpp
  LIBS separator tq_modelgen)
