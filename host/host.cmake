# The headless session host: plays sessions through real plug-in binaries.
file(GLOB host_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
list(FILTER host_sources EXCLUDE REGEX "host_main\\.cpp$")
add_library(host_session STATIC ${host_sources})
target_include_directories(host_session PUBLIC ${PROJECT_SOURCE_DIR})
# shared: the one check every sound-file reader of ours makes before reading.
target_link_libraries(host_session PUBLIC tq_juce PRIVATE platform shared PkgConfig::CPP_HTTPLIB)
tq_warnings(host_session)

add_executable(tonequill-host ${CMAKE_CURRENT_SOURCE_DIR}/host_main.cpp)
target_link_libraries(tonequill-host PRIVATE host_session)
tq_warnings(tonequill-host)
install(TARGETS tonequill-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
