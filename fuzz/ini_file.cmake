brindled_fuzzer(ini_file ${CMAKE_CURRENT_LIST_DIR}/ini_file_fuzzer.cc)
target_link_libraries(ini_file_fuzzer PRIVATE brindled_app)
