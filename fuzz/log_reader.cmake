brindled_fuzzer(log_reader ${CMAKE_CURRENT_LIST_DIR}/log_reader_fuzzer.cc)
target_link_libraries(log_reader_fuzzer PRIVATE brindled_core)
