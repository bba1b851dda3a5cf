# The reference import with stub separators (fast), and the formats it reads.
if(TARGET tonequill-decode)
  tq_add_gtest(reference_import_tests
    SOURCES
      ImportStubs.cpp
      test_ReferenceJob.cpp
    LIBS master separator)
  add_dependencies(reference_import_tests tonequill-decode)
  target_compile_definitions(reference_import_tests PRIVATE TQ_DECODER="$<TARGET_FILE:tonequill-decode>")
endif()
