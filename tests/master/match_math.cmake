# Match mathematics: EQ solver, group match, width decision, low-end balance, fine
# curves, automatic EQ and the corrections driver, checked against match_oracle.py.
tq_add_gtest(match_math_tests
  SOURCES
    MatchOracle.cpp
    test_EqSolver.cpp
    test_MatchMath.cpp
    test_WidthDecision.cpp
    test_FineCurves.cpp
    test_LowEndBalance.cpp
    test_AutoEq.cpp
    test_Corrections.cpp
  LIBS master)
