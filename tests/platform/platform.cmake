tq_add_gtest(platform_tests SOURCES test_Folders.cpp test_Spawn.cpp LIBS platform)
