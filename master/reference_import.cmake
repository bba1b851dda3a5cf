# The reference import reads M4A, MP4 and AAC through FFmpeg, and decodes every song in a
# child process of its own (tonequill-decode), so a file that breaks a codec library
# never takes the host down with it.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
target_link_libraries(master PUBLIC PkgConfig::FFMPEG)

add_executable(tonequill-decode ${CMAKE_CURRENT_LIST_DIR}/decode/decode_main.cpp)
# The separators' WAV reader reads the samples that fill only part of their container.
target_link_libraries(tonequill-decode PRIVATE master separator)
tq_warnings(tonequill-decode)
install(TARGETS tonequill-decode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
