# The separator programs run as the master runs them, against their exact console output.
set(_tq_programs $<TARGET_FILE:tonequill-separator> $<TARGET_FILE:tq-modelgen>)
list(APPEND _tq_programs $<TARGET_FILE:tonequill-drumsep>)
add_test(NAME SeparatorPrograms.CommandLines
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/separator_programs_test.py ${_tq_programs} CommandLines)
# Whole runs through the networks take tens of seconds (and minutes under the sanitizers).
add_test(NAME SeparatorPrograms.RealRuns
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/separator_programs_test.py ${_tq_programs} RealRuns)
set_tests_properties(SeparatorPrograms.RealRuns PROPERTIES LABELS slow)
