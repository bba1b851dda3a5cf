# The two separator programs share one driver source.
add_executable(tonequill-separator separator_main.cpp)
target_link_libraries(tonequill-separator PRIVATE separator)
tq_warnings(tonequill-separator)

# The drum program: the same driver over the hybrid v3 network.
add_executable(tonequill-drumsep separator_main.cpp)
target_compile_definitions(tonequill-drumsep PRIVATE TQ_DRUM_SEPARATOR)
target_link_libraries(tonequill-drumsep PRIVATE separator)
tq_warnings(tonequill-drumsep)
install(TARGETS tonequill-drumsep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS tonequill-separator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
