# The reference library on disk, the decode workers' scans and the stems that follow a load.
tq_add_gtest(library_tests
  SOURCES
    test_LibraryStore.cpp
    test_LibraryInput.cpp
    test_ReferenceAudio.cpp
    MasterShellSupport.cpp
    test_MasterLibrary.cpp
  LIBS master)
# Previews decode in the decoder program.
if(TARGET tonequill-decode)
  add_dependencies(library_tests tonequill-decode)
  target_compile_definitions(library_tests PRIVATE TQ_DECODER="$<TARGET_FILE:tonequill-decode>")
endif()
