# The master's plug-in state, match settings, match memory and user defaults wiring.
tq_add_gtest(master_state_tests
  SOURCES
    MasterShellSupport.cpp
    test_MatchSettings.cpp
    test_MasterState.cpp
  LIBS master)
