# The master plug-in shell: processor, audio path stages and timer.
tq_add_gtest(master_shell_tests
  SOURCES
    MasterShellSupport.cpp
    test_MasterAudioPath.cpp
    test_MasterProcessor.cpp
    test_MasterTimer.cpp
    test_MasterRealtime.cpp
  LIBS master)
