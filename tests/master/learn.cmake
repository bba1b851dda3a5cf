# Learn and the publication of the corrections, over a simulated studio of fake receivers.
tq_add_gtest(learn_tests
  SOURCES
    LearnHarness.cpp
    test_Learn.cpp
    test_LearnScenarios.cpp
    test_LearnProbe.cpp
    test_CorrectionPublication.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/../support/SimulatedStudio.cpp
  LIBS master)
