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

# Learn's step function over level traces: no processor, no block, no clock.
tq_add_gtest(learn_step_tests
  SOURCES test_LearnSteps.cpp
  LIBS master)
