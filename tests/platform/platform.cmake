tq_add_gtest(platform_tests SOURCES test_Folders.cpp test_FileReplace.cpp test_Spawn.cpp test_TimerDrive.cpp LIBS platform)
tq_add_gtest(page_bridge_tests SOURCES test_PageBridge.cpp test_SinglePageBrowser.cpp LIBS platform PkgConfig::CPP_HTTPLIB)
