# The reference import with stub separators (fast), and the formats it reads.
if(TARGET tonequill-decode)
  tq_add_gtest(reference_import_tests
    SOURCES
      ImportStubs.cpp
      test_ReferenceJob.cpp
    LIBS master separator)
  add_dependencies(reference_import_tests tonequill-decode)
  target_compile_definitions(reference_import_tests PRIVATE TQ_DECODER="$<TARGET_FILE:tonequill-decode>")

  # The decoder against ffmpeg's own decoding (AAC) and a known tone (a 48 kHz FLAC).
  add_test(NAME reference_import_decoder
    COMMAND /bin/sh -c "d=$(mktemp -d) && /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/import_fixtures.py make $d && /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/import_fixtures.py check-decoder $<TARGET_FILE:tonequill-decode> $d; r=$?; rm -rf $d; exit $r")
endif()

# The drum split against scipy, and the stem records against tq-reference-state.
if(TARGET tq-reference-state)
  tq_add_gtest(reference_measure_tests SOURCES test_ReferenceMeasure.cpp LIBS master)
  add_dependencies(reference_measure_tests tq-reference-state)
  target_compile_definitions(reference_measure_tests PRIVATE TQ_REFSTATE="$<TARGET_FILE:tq-reference-state>")
endif()

# The real separator programs with generated complete models on a 30 s song (minutes).
if(TARGET tonequill-decode AND TARGET tonequill-drumsep AND TARGET tq-modelgen)
  tq_add_gtest(reference_import_slow_tests SOURCES test_ReferenceImportSlow.cpp LIBS master LABELS slow)
  add_dependencies(reference_import_slow_tests tonequill-decode tonequill-separator tonequill-drumsep tq-modelgen)
  target_compile_definitions(reference_import_slow_tests PRIVATE
    TQ_DECODER="$<TARGET_FILE:tonequill-decode>"
    TQ_SEPARATOR="$<TARGET_FILE:tonequill-separator>"
    TQ_DRUMSEP="$<TARGET_FILE:tonequill-drumsep>"
    TQ_MODELGEN="$<TARGET_FILE:tq-modelgen>")
endif()
