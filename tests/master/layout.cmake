# master/'s folders include only downward; the second test checks the checker itself.
add_test(NAME master_layout COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/layout_check.py ${PROJECT_SOURCE_DIR})
add_test(NAME master_layout_self_test COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/layout_check.py --self-test)
