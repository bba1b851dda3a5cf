# The page's import, preview and capture functions and the audio-access repair, headless
# through the page's function table (stub separators, fake /proc folders, child processes).
if(TARGET tonequill-decode)
  tq_add_gtest(import_functions_tests
    SOURCES
      MasterShellSupport.cpp
      ImportStubs.cpp
      test_ImportFunctions.cpp
      test_AudioAccess.cpp
    LIBS master)
  add_dependencies(import_functions_tests tonequill-decode)
  target_compile_definitions(import_functions_tests PRIVATE TQ_DECODER="$<TARGET_FILE:tonequill-decode>")
endif()
