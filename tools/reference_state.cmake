# Writes a master state holding a reference measured from stem files, for the end-to-end
# sessions, which need a reference without running an import.
add_executable(tq-reference-state ${CMAKE_CURRENT_LIST_DIR}/refstate/reference_state_main.cpp)
target_link_libraries(tq-reference-state PRIVATE master)
tq_warnings(tq-reference-state)
