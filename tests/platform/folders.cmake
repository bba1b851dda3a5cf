tq_add_gtest(folders_tests SOURCES test_Folders.cpp LIBS platform)
